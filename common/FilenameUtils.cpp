// File-name and path utilities: lexical path algebra over "/" and a few
// stat/readlink/getcwd queries.
#include "common/FilenameUtils.h"

#include "common/StringUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

const char kDelim = '/';
const char* const kDelims = "/";

bool begins_with_delim(const std::string& path) { return !path.empty() && path[0] == kDelim; }

// The non-empty pieces of `text` between `separator`s. Quotes mean nothing
// in a path: a folder named 'a or "b is a name like any other.
std::vector<std::string> split_skipping_empty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    std::string::size_type end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Position of the point that starts the suffix, or npos when the last
// component has none.
std::string::size_type suffix_point(const std::string& path) {
  const std::string::size_type point = path.rfind('.');
  if (point == std::string::npos) return point;
  const std::string::size_type delim = path.find_last_of(kDelims);
  if (delim != std::string::npos && point < delim) return std::string::npos;
  return point;
}

// The whole target of a symbolic link, however long.
bool read_link(const std::string& path, std::string& target) {
  std::vector<char> buffer(1000);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (std::size_t(n) < buffer.size()) {
      target.assign(buffer.data(), std::size_t(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);  // possibly cut: read again with more room
  }
}

bool is_executable_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool filename_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool filename_is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string filename_follow_symlinks(const std::string& path) {
  struct stat info;
  std::string target;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode) || !read_link(path, target))
    return path;
  // A relative target names a place seen from the link's folder, not from
  // the working directory.
  const std::string::size_type delim = path.find_last_of(kDelims);
  if (begins_with_delim(target) || delim == std::string::npos) return target;
  return make_filename(path.substr(0, delim + 1), target);
}

std::string get_current_working_directory() {
  std::vector<char> buffer(1000);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size() - 1)) return std::string(buffer.data());
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

bool filename_is_absolute(const std::string& path) { return begins_with_delim(path); }

std::string filename_remove_trailing_directory_delim(const std::string& path) {
  if (!path.empty() && path.back() == kDelim) return path.substr(0, path.size() - 1);
  return path;
}

std::string filename_sans_directory(const std::string& path) {
  const std::string::size_type delim = path.find_last_of(kDelims);
  return delim == std::string::npos ? path : path.substr(delim + 1);
}

std::string filename_directory(const std::string& path) {
  const std::string::size_type delim = path.find_last_of(kDelims);
  if (delim == std::string::npos || delim == 0) return std::string();
  return path.substr(0, delim);
}

std::string filename_suffix(const std::string& path) {
  const std::string::size_type point = suffix_point(path);
  return point == std::string::npos ? std::string() : path.substr(point + 1);
}

std::string filename_sans_suffix(const std::string& path) {
  const std::string::size_type point = suffix_point(path);
  return point == std::string::npos ? path : path.substr(0, point);
}

std::string filename_canonicalize_directory_delims(const std::string& path) {
  std::string result = path;
  for (char& c : result)
    if (std::string(kDelims).find(c) != std::string::npos) c = kDelim;
  return result;
}

std::string filename_simplify(const std::string& path) {
  if (path.empty()) return std::string();
  std::vector<std::string> kept;
  for (const std::string& component : split_skipping_empty(path, kDelim)) {
    if (component == ".") continue;
    if (component == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  std::string result = begins_with_delim(path) ? "/" : "";
  return result + string_join(kept.begin(), kept.end(), "/");
}

std::string filename_canonicalize(const std::string& path) {
  return filename_simplify(filename_canonicalize_directory_delims(path));
}

bool filenames_equal(const std::string& a, const std::string& b) {
  return filename_canonicalize(a) == filename_canonicalize(b);
}

std::string make_filename(const std::string& directory, const std::string& name) {
  if (begins_with_delim(name)) return name;
  std::string joined = directory;
  if (!joined.empty() && joined.back() != kDelim) joined += kDelim;
  return filename_simplify(joined + name);
}

std::string find_exe_filename(const std::string& name, const std::string& working_directory) {
  if (begins_with_delim(name)) return name;
  if (name.find_first_of(kDelims) != std::string::npos)
    return make_filename(working_directory, name);

  const char* search_path = std::getenv("PATH");
  if (!search_path) return std::string();
  for (const std::string& folder : split_skipping_empty(search_path, ':')) {
    // A relative entry would make the program depend on where it was
    // started from: skip it, as a shell run by a careful user would.
    if (!begins_with_delim(folder)) continue;
    const std::string candidate = make_filename(folder, name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::string();
}
