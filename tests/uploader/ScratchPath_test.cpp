/*
 * Checks the scratch-folder helpers end to end: compute_scratch_path builds a stem from TMPDIR,
 * the user id and the process id, and get_scratch_path makes and caches a private folder beside
 * that stem. set_scratch_path takes a caller's folder instead, and clear_scratch_area empties one.
 * Each test points TMPDIR at its own TempDir and clears the cached path before and after, so no
 * test is handed another test's folder. lstat modes and std::filesystem queries show exactly what
 * was created, changed or left in place.
 */
#include "uploader/ScratchPath.h"

#include "tests/common/support/TempDir.h"

#include <gtest/gtest.h>
#include <vw/Core/Log.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using velmora_test::ScopedEnv;
using velmora_test::TempDir;

// Returns only the permission bits (mask 07777) of the entry itself, since lstat does not follow a
// symlink; a missing path yields 0, which none of the expected modes equals.
mode_t mode_of(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool is_folder(const std::string& path) { return std::filesystem::is_directory(path); }

class ScratchPath : public ::testing::Test {
protected:
  // Forgetting the cached path on both sides keeps a folder made in one test from being returned
  // by get_scratch_path in the next.
  void SetUp() override { internal::forget_scratch_path(); }
  void TearDown() override { internal::forget_scratch_path(); }
  TempDir tmp;
  // Declared after tmp, so it is built once the TempDir exists and destroyed before it; every stem
  // in these tests therefore starts inside this test's folder.
  ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
};

TEST_F(ScratchPath, ComputedStem) {
  // With TMPDIR unset the stem falls back to /tmp; each later ScopedEnv here takes effect for the
  // rest of the test.
  ScopedEnv unset("TMPDIR", nullptr);
  EXPECT_EQ(compute_scratch_path(501, 4242), "/tmp/velmora-scratch-501-4242");
  ScopedEnv relative("TMPDIR", "relative/tmp");  // only an absolute TMPDIR counts
  EXPECT_EQ(compute_scratch_path(501, 4242), "/tmp/velmora-scratch-501-4242");
  ScopedEnv set("TMPDIR", "/var/tmp");
  EXPECT_EQ(compute_scratch_path(0, 1), "/var/tmp/velmora-scratch-0-1");
  // With no arguments the real ids are used, e.g. uid 501 and pid 4242 would give
  // /var/tmp/velmora-scratch-501-4242.
  EXPECT_EQ(compute_scratch_path(),
            "/var/tmp/velmora-scratch-" + std::to_string(getuid()) + "-" + std::to_string(getpid()));
}

TEST_F(ScratchPath, DefaultFolderIsPrivateUniqueAndNew) {
  // A folder left over under the stem by an earlier process is left alone.
  const std::string stem = compute_scratch_path();
  // The stem must lie inside this test's TempDir, so the mkdir below touches nothing outside it.
  ASSERT_EQ(stem.rfind(tmp.path() + "/", 0), 0u);
  ASSERT_EQ(::mkdir(stem.c_str(), 0755), 0);
  // tmp.write takes a path relative to the TempDir, hence the stem with the TempDir prefix and its
  // slash cut off.
  const std::string left_over = tmp.write(stem.substr(tmp.path().size() + 1) + "/keep.txt", "old");

  const std::string first = get_scratch_path();
  // The folder made is the stem plus a dash and a suffix, not the stem itself, which already
  // exists here.
  EXPECT_EQ(first.rfind(stem + "-", 0), 0u) << first;
  EXPECT_TRUE(is_folder(first));
  EXPECT_EQ(mode_of(first), 0700u);
  EXPECT_EQ(get_scratch_path(), first);  // made once

  // After forgetting, the next call makes a second folder rather than reusing or removing the
  // first.
  internal::forget_scratch_path();
  const std::string second = get_scratch_path();
  EXPECT_NE(second, first);
  EXPECT_TRUE(is_folder(first));
  EXPECT_TRUE(std::filesystem::exists(left_over));
}

TEST_F(ScratchPath, OutputDirThatDoesNotExistIsCreated) {
  const std::string dir = tmp / "out";
  // A folder that does not exist yet is made with mode 0700 and becomes the path later calls
  // return.
  set_scratch_path(dir);
  EXPECT_TRUE(is_folder(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(get_scratch_path(), dir);
}

TEST_F(ScratchPath, OutputDirThatExistsStopsTheProgram) {
  const std::string dir = tmp / "existing";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string file = tmp.write("existing/photo.jpg", "jpeg");
  // set_scratch_path logs before exiting in the death-test child, so the log stream is pointed at
  // stderr there, where EXPECT_EXIT matches the text.
  auto set_logging_to_stderr = [](const std::string& path) {
    vw::set_output_stream(std::cerr);
    set_scratch_path(path);
  };
  EXPECT_EXIT(set_logging_to_stderr(dir), ::testing::ExitedWithCode(1),
              "Scratch path " + dir + " already exists");
  // Nothing of it was touched.
  EXPECT_TRUE(std::filesystem::exists(file));
  // The 0755 from the mkdir above shows no chmod to 0700 happened before the exit.
  EXPECT_EQ(mode_of(dir), 0755u);

  const std::string link = tmp / "link";
  ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);  // a dangling link counts too
  EXPECT_EXIT(set_logging_to_stderr(link), ::testing::ExitedWithCode(1), "already exists");
}

TEST_F(ScratchPath, OutputDirWhoseParentIsMissingThrows) {
  // Only the last component is made; missing parents surface as a filesystem_error rather than an
  // exit.
  EXPECT_THROW(set_scratch_path(tmp / "no/such/out"), std::filesystem::filesystem_error);
}

TEST_F(ScratchPath, ClearEmptiesTheFolderOnly) {
  const std::string outside = tmp.write("outside.txt", "keep");
  set_scratch_path(tmp / "scratch");
  const std::string scratch = get_scratch_path();
  std::filesystem::create_directories(scratch + "/a/b");
  tmp.write("scratch/a/b/c.ppm", "data");
  tmp.write("scratch/top.tif", "data");
  // One link points to a file and one to the TempDir itself: clearing must delete the links, or
  // the TempDir and outside.txt would be emptied through them.
  ASSERT_EQ(::symlink(outside.c_str(), (scratch + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), (scratch + "/dirlink").c_str()), 0);

  // The messages of clear_scratch_area are captured and compared exactly, then the stream goes
  // back to std::cout for later tests.
  std::ostringstream log;
  vw::set_output_stream(log);
  clear_scratch_area(scratch);
  vw::set_output_stream(std::cout);
  EXPECT_EQ(log.str(), "clear_scratch_area\n" + scratch + "\n" + scratch +
                           "\nWould like to remove_all " + scratch + "\n");
  EXPECT_TRUE(is_folder(scratch));
  // The folder itself survives with its 0700 mode; only its contents go.
  EXPECT_EQ(mode_of(scratch), 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
  EXPECT_TRUE(std::filesystem::exists(outside));  // links are removed, not followed

  tmp.write("scratch/again.txt", "x");
  // Without an argument the current scratch path, set above, is cleared.
  clear_scratch_area();
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

TEST_F(ScratchPath, ClearWithoutScratchFolderDoesNothing) {
  // No scratch path was made or set here, so nothing is created and the TempDir stays empty.
  clear_scratch_area();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
