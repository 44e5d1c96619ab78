// User folders and the resources folder.
#include "velmora-common/Paths.h"

#include "common/FilenameUtils.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <vector>

#ifndef VELMORA_BUILD_TREE
// Empty defaults make resources_folder_for skip its build-tree case, leaving only the override and
// the installed folder.
#define VELMORA_BUILD_TREE ""
#endif
#ifndef VELMORA_SOURCE_RESOURCES
#define VELMORA_SOURCE_RESOURCES ""
#endif

namespace {

// The user's home folder; empty when none is known.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (home && *home) return home;
  // Started without "HOME" (a service, a cron job): ask the password database.
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the user has no entry, so both are checked. A
  // failing call, such as one whose buffer is too small, yields an empty home.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  return std::string();
}

std::string home_based(const std::string& subfolder) {
  const std::string home = home_folder();
  return home.empty() ? "/home" : home + subfolder;
}

std::string executable_path() {
  // A result equal to its input counts as unresolved. Qt's path then serves as the fallback, but
  // only once an application object exists.
  const std::string exe = filename_follow_symlinks("/proc/self/exe");
  if (exe != "/proc/self/exe") return exe;
  if (QCoreApplication::instance())
    return QCoreApplication::applicationFilePath().toStdString();
  return std::string();
}

}  // namespace

std::string get_pictures_folder() { return home_based("/Pictures"); }
std::string get_velmora_folder() { return home_based("/Velmoras"); }
// The only home-based folder that ends in "/".
std::string get_logs_folder() { return get_velmora_folder() + "/Logs/"; }
std::string get_documents_folder() { return home_based("/Documents"); }

namespace internal {

std::string resources_folder_for(const std::string& exe_path, const char* override_folder,
                                 const std::string& build_tree,
                                 const std::string& source_resources) {
  if (override_folder && *override_folder) return override_folder;
  const std::string bin = filename_directory(exe_path);
  // Appending "/" before the prefix test (rfind at position 0) keeps a sibling such as "/build2"
  // from counting as inside "/build".
  if (!build_tree.empty() && !source_resources.empty() &&
      (bin == build_tree || bin.rfind(build_tree + "/", 0) == 0))
    return source_resources;
  // Example: a program in "/opt/v/bin" gets "/opt/v/bin/../share/velmora".
  return bin + "/../share/velmora";
}

}  // namespace internal

std::string get_resources_folder() {
  // The running program's path has its links resolved: so must the build tree's.
  std::error_code ignored;
  // The error-code overload does not throw, and on failure it returns an empty path, which
  // disables the build-tree case.
  const std::filesystem::path build_tree =
      std::filesystem::weakly_canonical(VELMORA_BUILD_TREE, ignored);
  return internal::resources_folder_for(executable_path(), std::getenv("VELMORA_RESOURCES"),
                                        build_tree.string(), VELMORA_SOURCE_RESOURCES);
}

std::string get_textpix_folder() { return get_resources_folder() + "/textpix"; }
// This folder ends in "/", unlike the textpix folder.
std::string get_pcasift_folder() { return get_resources_folder() + "/pcasift/"; }

std::string extract_velmora_name(const std::string& path) {
  // The last component as the project has always named it: "." after a
  // trailing "/".
  const bool ends_in_delim = !path.empty() && path.back() == '/';
  std::string name = ends_in_delim ? std::string(".") : filename_sans_directory(path);
  const std::string suffix = ".velmora";
  // The test is case-sensitive, and a name that is exactly ".velmora" becomes empty.
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.erase(name.size() - suffix.size());
  return name;
}
