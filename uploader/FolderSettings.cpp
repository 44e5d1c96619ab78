// Remembered dialog folders: see FolderSettings.h.
#include "uploader/FolderSettings.h"

#include <QSettings>

#include "common/AbortHandler.h"
#include "uploader/Settings.h"
#include "velmora-common/Paths.h"

namespace {

char const* key_of(FolderKind kind) {
  switch (kind) {
    case FolderKind::open: return "openDirectory";
    case FolderKind::add: return "addDirectory";
    case FolderKind::save: return "saveDirectory";
    case FolderKind::export_: return "exportDirectory";
  }
  // Reached only for a value outside the four enumerators, since each of them returns inside the
  // switch.
  VELMORA_ASSERT(false);
  return "";
}

QString default_of(FolderKind kind) {
  switch (kind) {
    case FolderKind::open: return QString::fromStdString(get_velmora_folder());
    // The save default reads the add setting, which itself falls back to the pictures folder when
    // absent.
    case FolderKind::save: return folder_setting(FolderKind::add);
    case FolderKind::add:
    case FolderKind::export_: return QString::fromStdString(get_pictures_folder());
  }
  VELMORA_ASSERT(false);
  return QString();
}

}  // namespace

QString folder_setting(FolderKind kind) {
  VELMORA_ASSERT(g_settings != nullptr);
  QString const key = key_of(kind);
  // The default is computed only when needed: the save folder's reads the add folder.
  if (!g_settings->contains(key)) return default_of(kind);
  return g_settings->value(key).toString();
}

void set_folder_setting(FolderKind kind, QString const& chosen_file) {
  VELMORA_ASSERT(g_settings != nullptr);
  // Choosing "/data/pics/a.jpg" stores "/data/pics".
  g_settings->setValue(key_of(kind), folder_of(chosen_file));
}

QString folder_of(QString const& path) {
  qsizetype const slash = path.lastIndexOf('/');
  if (slash < 0) return QString();
  // "/a.jpg" yields "/" here, while a bare "a.jpg" has no slash and yielded "" above.
  if (slash == 0) return QStringLiteral("/");
  return path.left(slash);
}
