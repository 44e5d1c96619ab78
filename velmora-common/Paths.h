// Where the program looks for and keeps its files: the user's pictures,
// documents and project folders with the logs folder, the application's
// resources folder, and the rule that names a project after its file.
//
// Folders are computed afresh on each call, so a change of "HOME" shows in
// the next call. The home folder is "HOME", or the password database's entry
// of the user when "HOME" is unset or empty; when neither gives one, the
// home-based folders are "/home" itself (the logs folder "/home/Logs/").
#pragma once

#include <string>

std::string get_pictures_folder();   // home + "/Pictures"
std::string get_velmora_folder();    // the project folder: home + "/Velmoras"
std::string get_logs_folder();       // get_velmora_folder() + "/Logs/"
std::string get_documents_folder();  // home + "/Documents"

// The application's resources: "VELMORA_RESOURCES" when set; in a build tree
// the source tree's "resources" folder; otherwise "share/velmora" beside the
// folder of the running program ("<bin>/../share/velmora", not simplified).
std::string get_resources_folder();
std::string get_textpix_folder();  // get_resources_folder() + "/textpix"
std::string get_pcasift_folder();  // get_resources_folder() + "/pcasift/"

// The project's name: the last component of `path` ("." when it ends in
// "/") without a final ".velmora" (case counts).
std::string extract_velmora_name(const std::string& path);

namespace internal {
// The resources folder for a program at `exe_path`, given the value of
// "VELMORA_RESOURCES" (null when unset), the build tree this code was built
// in and the source tree's resources folder.
std::string resources_folder_for(const std::string& exe_path, const char* override_folder,
                                 const std::string& build_tree,
                                 const std::string& source_resources);
}  // namespace internal
