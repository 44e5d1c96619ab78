// The folders the stitcher window's file dialogs start in, one setting per
// kind of dialog, remembered from the last use of that kind.
//
// | kind   | key               | default when absent        |
// | open   | "openDirectory"   | get_velmora_folder()       |
// | add    | "addDirectory"    | get_pictures_folder()      |
// | save   | "saveDirectory"   | the add folder, read anew  |
// | export | "exportDirectory" | get_pictures_folder()      |
//
// The save folder follows the add folder until a project has been saved, so
// a first save is offered the folder of the pictures last added. Setters are
// given the chosen file and store the folder that holds it: the text before
// the last "/" ("/" for a file in the root, "" for a bare name). Paths stay
// UTF-8 text. They work on g_settings, which must exist; GUI thread.
#pragma once

#include <QString>

enum class FolderKind { open, add, save, export_ };

QString folder_setting(FolderKind kind);
void set_folder_setting(FolderKind kind, QString const& chosen_file);

// The folder part of a path as the setters store it.
QString folder_of(QString const& path);
