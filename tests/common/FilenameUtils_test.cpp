/*
 * Checks the path helpers table by table. Each test lists input paths with their expected results
 * and runs them through expect_each or a similar loop, which tags any failure with its input. The
 * pure string helpers come first. The helpers that touch the file system follow, and they build
 * their own files, symlinks and folders inside a TempDir. Tests that change the working directory
 * save it first and change back at the end, and PATH is set per case through ScopedEnv.
 */
#include "common/FilenameUtils.h"

#include "tests/common/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using velmora_test::ScopedEnv;
using velmora_test::TempDir;

// Pairs an input path with the exact text a helper must return for it.
struct PathCase {
  std::string path;
  std::string result;
};

// Takes any string-to-string helper, so one table format serves the suffix, directory and simplify
// helpers; the streamed input marks the failing row without stopping the loop.
void expect_each(std::string (*function)(const std::string&), const std::vector<PathCase>& cases) {
  for (const PathCase& c : cases) EXPECT_EQ(function(c.path), c.result) << "of [" << c.path << "]";
}

TEST(FilenameUtils, Suffix) {
  // The suffix is whatever follows the last dot of the last component. A dot in a folder name, as
  // in dir.d/file, doesn't count; a leading dot, as in .profile, does; a trailing dot gives an
  // empty suffix.
  expect_each(filename_suffix, {{"archive.tar.gz", "gz"},
                                {"dir.d/file", ""},
                                {".profile", "profile"},
                                {"x.", ""},
                                {"/a/b.jpg", "jpg"},
                                {"noext", ""},
                                {"", ""}});
  // The dot goes together with the suffix, so joining the two results with a dot rebuilds each
  // dotted input, as archive.tar and gz give archive.tar.gz.
  expect_each(filename_sans_suffix, {{"archive.tar.gz", "archive.tar"},
                                     {"dir.d/file", "dir.d/file"},
                                     {".profile", ""},
                                     {"x.", "x"},
                                     {"/a/b.jpg", "/a/b"},
                                     {"noext", "noext"},
                                     {"", ""}});
}

TEST(FilenameUtils, DirectoryParts) {
  // The directory is everything before the last slash, with that slash dropped. /file still gives
  // an empty string, while //file keeps one slash.
  expect_each(filename_directory, {{"file", ""},
                                   {"/file", ""},
                                   {"a/b/c", "a/b"},
                                   {"/a/b", "/a"},
                                   {"a/", "a"},
                                   {"//file", "/"},
                                   {"", ""}});
  // A trailing slash leaves an empty name, so both a/ and / give an empty result.
  expect_each(filename_sans_directory,
              {{"a/b/c.jpg", "c.jpg"}, {"c.jpg", "c.jpg"}, {"a/", ""}, {"/", ""}, {"", ""}});
  // Only one trailing slash goes per call, so a// becomes a/ rather than a.
  expect_each(filename_remove_trailing_directory_delim,
              {{"a//", "a/"}, {"a/", "a"}, {"a", "a"}, {"/", ""}, {"", ""}});
  // A path is absolute when it starts with a slash: / alone counts, and the empty path doesn't.
  for (const auto& [path, absolute] :
       std::vector<std::pair<std::string, bool>>{{"/a", true}, {"a/b", false}, {"", false}, {"/", true}})
    EXPECT_EQ(filename_is_absolute(path), absolute) << path;
}

TEST(FilenameUtils, Simplify) {
  // Simplify drops . components, the empty components from repeated slashes and any trailing
  // slash. Each .. cancels the name before it; a .. with nothing to cancel is kept, even at the
  // root, as /.. shows. A path that cancels out entirely becomes empty.
  expect_each(filename_simplify, {{"/a/./b/../c/", "/a/c"},
                                  {"../x/../../y", "../../y"},
                                  {"a/..", ""},
                                  {".", ""},
                                  {"/", "/"},
                                  {"/..", "/.."},
                                  {"a//b", "a/b"},
                                  {"/a/b/", "/a/b"},
                                  {"//a///b", "/a/b"},
                                  {"a/../../b", "../b"},
                                  // Quotes are part of names, never quoting.
                                  {"/x/'98 trip/a.jpg", "/x/'98 trip/a.jpg"},
                                  {"/x/\"a/b\"/c", "/x/\"a/b\"/c"},
                                  {"", ""}});
  // On these inputs canonicalize matches simplify, while the delimiter helper leaves both doubled
  // slashes and backslashes untouched.
  expect_each(filename_canonicalize, {{"/a/./b", "/a/b"}, {"x//y/", "x/y"}});
  expect_each(filename_canonicalize_directory_delims, {{"a//b\\c", "a//b\\c"}});
}

TEST(FilenameUtils, FilenamesEqual) {
  // Paths are compared after simplifying and case-sensitively, and /a differs from a.
  EXPECT_TRUE(filenames_equal("/a/./b", "/a/c/../b"));
  EXPECT_TRUE(filenames_equal("a//b/", "a/b"));
  EXPECT_FALSE(filenames_equal("/A", "/a"));
  EXPECT_FALSE(filenames_equal("/a", "a"));
}

TEST(FilenameUtils, MakeFilename) {
  struct Case {
    std::string directory, name, result;
  };
  // A relative name is joined to the directory with one slash and the result is simplified, so
  // /x/y with ../z gives /x/z, and an empty directory with ./b/../a.jpg gives a.jpg. An absolute
  // name comes back unsimplified.
  const std::vector<Case> cases = {
      {"/tmp", "./a.jpg", "/tmp/a.jpg"},
      {"/tmp/", "a.jpg", "/tmp/a.jpg"},
      {"/x", "/y/../z", "/y/../z"},  // an absolute name is kept as it is
      {"", "./b/../a.jpg", "a.jpg"},
      {"/x/y", "../z", "/x/z"},
      {"rel", "a", "rel/a"},
      {"/pics", "'98/a.jpg", "/pics/'98/a.jpg"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(make_filename(c.directory, c.name), c.result) << c.directory << " + " << c.name;
}

TEST(FilenameUtils, ExistsAndIsDirectory) {
  // Both checks follow symlinks: the link to f.txt exists and is not a folder, while the dangling
  // link counts as missing, as do an absent name and the empty path.
  TempDir dir;
  const std::string file = dir.write("f.txt", "x");
  // The link targets are relative, so they resolve inside dir.
  ASSERT_EQ(::symlink("f.txt", (dir / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool exists, is_directory;
  };
  const std::vector<Case> cases = {{dir.path(), true, true},   {file, true, false},
                                   {dir / "to-file", true, false}, {dir / "dangling", false, false},
                                   {dir / "none", false, false}, {"", false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(filename_exists(c.path), c.exists) << c.path;
    EXPECT_EQ(filename_is_directory(c.path), c.is_directory) << c.path;
  }
}

TEST(FilenameUtils, FollowSymlinks) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "pics").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "links").c_str(), 0700), 0);
  dir.write("pics/a.jpg", "jpeg");
  ASSERT_EQ(::symlink("../pics/a.jpg", (dir / "links/rel").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "pics/a.jpg").c_str(), (dir / "links/abs").c_str()), 0);
  ASSERT_EQ(::symlink("rel", (dir / "links/chain").c_str()), 0);
  ASSERT_EQ(::symlink("gone/x.jpg", (dir / "links/dangling").c_str()), 0);
  const std::string long_target = "/" + std::string(1500, 'd') + "/x.jpg";
  ASSERT_EQ(::symlink(long_target.c_str(), (dir / "links/long").c_str()), 0);

  // Each link is read once, and a relative target is joined to the link's folder and simplified:
  // links/rel gives pics/a.jpg, and links/dangling gives links/gone/x.jpg even though that path
  // doesn't exist. A non-link or a missing path comes back unchanged.
  expect_each(filename_follow_symlinks,
              {
                  // A relative target is seen from the link's folder, not the working one.
                  {dir / "links/rel", dir / "pics/a.jpg"},
                  {dir / "links/abs", dir / "pics/a.jpg"},
                  {dir / "links/chain", dir / "links/rel"},  // followed once only
                  {dir / "links/dangling", dir / "links/gone/x.jpg"},
                  {dir / "links/long", long_target},  // never cut short
                  {dir / "pics/a.jpg", dir / "pics/a.jpg"},
                  {dir / "nothing", dir / "nothing"},
              });

  // A link named without a folder lies in the working directory: its target
  // comes back exactly as stored.
  const std::string old = get_current_working_directory();
  // Inside links, rel is a bare name with no folder part, so its stored target returns untouched.
  ASSERT_EQ(::chdir((dir / "links").c_str()), 0);
  EXPECT_EQ(filename_follow_symlinks("rel"), "../pics/a.jpg");
  ASSERT_EQ(::chdir(old.c_str()), 0);
}

TEST(FilenameUtils, CurrentWorkingDirectory) {
  TempDir dir;
  // A path longer than the first 1000-byte buffer.
  std::string deep = dir.path();
  // Twelve nested 100-character names push the path past 1200 bytes, so the result shows that the
  // read copes beyond the first buffer.
  for (int i = 0; i < 12; ++i) {
    deep += "/" + std::string(100, char('a' + i));
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  const std::string old = get_current_working_directory();
  ASSERT_FALSE(old.empty());
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  // realpath resolves any symlinks in the temporary folder's own path, because the working
  // directory is reported in resolved form.
  char* real = ::realpath(deep.c_str(), nullptr);
  EXPECT_EQ(get_current_working_directory(), real);
  std::free(real);
  ASSERT_EQ(::chdir(old.c_str()), 0);

  // A removed working directory cannot be read: an empty text, no failure.
  const std::string removed = dir / "removed";
  // Removing the directory the process stands in makes the working directory unreadable, and that
  // must give an empty result.
  ASSERT_EQ(::mkdir(removed.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(removed.c_str()), 0);
  ASSERT_EQ(::rmdir(removed.c_str()), 0);
  EXPECT_EQ(get_current_working_directory(), "");
  ASSERT_EQ(::chdir(old.c_str()), 0);
}

TEST(FilenameUtils, FindExeFilename) {
  TempDir dir;
  // The folder holds a non-executable file, an executable folder, and executable tools in rel and
  // at the top level. Each rejection rule therefore has a candidate that would otherwise match.
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "bin/tool-dir").c_str(), 0700), 0);
  dir.write("bin/plain", "not a program");
  const std::string tool = dir.write("bin/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "rel").c_str(), 0700), 0);
  for (const char* name : {"rel/tool", "tool"}) {
    dir.write(name, "#!/bin/sh\n");
    ASSERT_EQ(::chmod((dir / name).c_str(), 0700), 0);
  }

  struct Case {
    const char* path;  // nullptr: "PATH" unset
    std::string name, result;
  };
  const std::string bin = dir / "bin";
  // Absolute names come back unchanged. A relative name containing a slash is joined to the given
  // directory and simplified, not searched for. Only absolute PATH entries are tried, each needing
  // an executable regular file. An empty entry between colons doesn't stop the search, and an
  // unset PATH or an empty name finds nothing.
  const std::vector<Case> cases = {
      {"/no/such::/bin", "sh", "/bin/sh"},
      {"/no/such", "sh", ""},
      {nullptr, "sh", ""},
      {"/bin", "/opt/x/prog", "/opt/x/prog"},  // absolute names are kept as they are
      {"/bin", "sub/../prog", "/work/dir/prog"},
      {"rel:.:/bin", "tool", ""},  // relative entries are never searched
      {bin.c_str(), "plain", ""},       // not executable
      {bin.c_str(), "tool-dir", ""},    // not a regular file
      {bin.c_str(), "tool", tool},
      {bin.c_str(), "", ""},
  };
  const std::string old = get_current_working_directory();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);  // so that "rel" and "." would hold a tool
  for (const Case& c : cases) {
    // Sets PATH to this row's value, or unsets it when the value is null.
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(find_exe_filename(c.name, "/work/dir"), c.result)
        << c.name << " with PATH=" << (c.path ? c.path : "(unset)");
  }
  ASSERT_EQ(::chdir(old.c_str()), 0);
}

}  // namespace
