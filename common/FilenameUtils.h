// File-name and path utilities: taking paths apart, joining and tidying them
// (lexically, without touching the disk), asking the file system about a
// path, the working directory and the search for a program on "PATH".
//
// Paths are 8-bit texts with "/" as the only folder delimiter. Paths that do
// not exist are no error: the queries answer false or give the path back.
#pragma once

#include <string>

// --- Asking the file system ----------------------------------------------

// True when stat succeeds, whatever the path names.
bool filename_exists(const std::string& path);
// True when stat succeeds and the path names a folder.
bool filename_is_directory(const std::string& path);
// When `path` is a symbolic link, the path of its target, read once (a link
// to a link gives the second link's path): an absolute target as stored, a
// relative one taken from the link's own folder. Otherwise `path` unchanged.
std::string filename_follow_symlinks(const std::string& path);
// The process's working directory; empty when it cannot be read.
std::string get_current_working_directory();

// --- Taking paths apart (text only) ----------------------------------------

bool filename_is_absolute(const std::string& path);
// Without one trailing "/": "a//" gives "a/".
std::string filename_remove_trailing_directory_delim(const std::string& path);
// The text after the last "/"; the whole path when there is none.
std::string filename_sans_directory(const std::string& path);
// The text before the last "/"; empty when there is none and for "/file".
std::string filename_directory(const std::string& path);
// After the last "." of the last component; empty when it has no ".".
std::string filename_suffix(const std::string& path);
// Before the last "." of the last component; the whole path when it has none.
std::string filename_sans_suffix(const std::string& path);
// Every delimiter written as "/" (the only delimiter, so the text is unchanged).
std::string filename_canonicalize_directory_delims(const std::string& path);

// --- Putting paths together --------------------------------------------------

// Drops "." components, folds ".." into its parent (never above the root or
// another ".."), collapses runs of "/" and drops a trailing "/":
// "/a/./b/../c/" -> "/a/c", "../x/../../y" -> "../../y", "a/.." -> "".
std::string filename_simplify(const std::string& path);
std::string filename_canonicalize(const std::string& path);
// The canonical forms are equal byte for byte (case counts).
bool filenames_equal(const std::string& a, const std::string& b);
// `name` taken relative to `directory`, simplified; an absolute name is
// returned unchanged.
std::string make_filename(const std::string& directory, const std::string& name);
// Where the program `name` would be started from: an absolute name as it is,
// a name with a "/" relative to `working_directory`, otherwise the first
// executable regular file of that name in an absolute folder of "PATH".
// Empty when nothing is found or "PATH" is not set.
std::string find_exe_filename(const std::string& name, const std::string& working_directory);
