// Tests of the checked write-to-temporary-then-rename file replacement.
#include "common/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/common/support/FileText.h"
#include "tests/common/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public testing::Test {
protected:
  // Counts every entry in the temporary folder, so a temporary file left beside the target would
  // raise the count above 1.
  size_t files_in_folder() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(m_folder.path()), fs::directory_iterator()));
  }
  velmora_test::TempDir m_folder;
};

}  // namespace

TEST_F(AtomicFileTest, ReplacesTheWholeContentAndLeavesNoTemporary) {
  const std::string path = m_folder / "notes.txt";
  write_file_atomically(path, std::string("first version, rather long\n"));
  // A shorter content with an embedded NUL must replace the longer one wholly: no tail of the
  // first version may remain, and the 3-byte string must not be cut at the NUL.
  write_file_atomically(path, std::string("a\0b", 3));
  EXPECT_EQ(velmora_test::file_text(path), std::string("a\0b", 3));
  write_file_atomically(path, "");
  EXPECT_EQ(velmora_test::file_text(path), "");
  EXPECT_EQ(files_in_folder(), 1u);
}

TEST_F(AtomicFileTest, NewFilesFollowTheUmaskAndExistingFilesKeepTheirMode) {
  const std::string path = m_folder / "a.velmora";
  // With umask 027, a new file gets 0640, which is 0666 without group write and without all other
  // bits; the old mask is restored at once so later tests are unaffected.
  mode_t old_mask = ::umask(027);
  write_file_atomically(path, "x");
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The umask could never produce 0604, so keeping that mode after the rewrite shows that an
  // existing file's mode is carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  write_file_atomically(path, "y");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
}

TEST_F(AtomicFileTest, AMissingFolderIsAnErrorNamingThePath) {
  const std::string path = m_folder / "missing/r.info";
  try {
    write_file_atomically(path, "x");
    FAIL();
  } catch (const std::runtime_error& e) {
    // The message must name the full target path followed by the system's error text.
    EXPECT_EQ(std::string(e.what()),
              "Can't create a temporary file for '" + path + "': No such file or directory");
  }
}
