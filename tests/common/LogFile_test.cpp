// Tests of log-file names and of switching the log between files.
#include "common/LogFile.h"

#include <gtest/gtest.h>
#include <vw/Core/Log.h>

#include <filesystem>
#include <iostream>
#include <regex>

#include "tests/common/support/FileText.h"
#include "tests/common/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

class LogFileTest : public testing::Test {
protected:
  // Redirecting changes a log stream that outlives this test, so it is pointed back at the console
  // before the temporary folder is removed.
  void TearDown() override { vw::set_output_stream(std::cout); }
  velmora_test::TempDir m_folder;
};

}  // namespace

TEST(LogFileName, FollowsTheDatedPattern) {
  // The name is log, then year, month and day, a dash, then hours, minutes and seconds, then .txt;
  // the digit ranges are checked only loosely.
  EXPECT_TRUE(std::regex_match(generate_log_filename(),
                               std::regex("log20[0-9]{2}[01][0-9][0-3][0-9]-[0-2][0-9][0-5][0-9][0-6][0-9]\\.txt")))
      << generate_log_filename();
}

TEST_F(LogFileTest, RedirectLeavesAPointerInTheOldFileAndContinuesInTheNewOne) {
  const std::string first = m_folder / "log1.txt";
  const std::string second = m_folder / "log2.txt";
  ASSERT_TRUE(redirect_log(first));
  EXPECT_EQ(current_log(), first);
  // The level-30 line must reach the file and the level-40 line must not, so the file lets 30
  // through and drops 40.
  vw::vw_out(30, "console") << "detail\n";
  vw::vw_out(40, "console") << "verbose\n";
  ASSERT_TRUE(redirect_log(second));
  vw::vw_out(0, "console") << "in the second\n";
  vw::flush_log();

  // The old file gets a closing line naming the new one, and each newly opened file starts with
  // Redirect successful.
  EXPECT_EQ(velmora_test::file_text(first), "Redirect successful\ndetail\nRedirecting log to: " +
                                  second + "\n");
  EXPECT_EQ(velmora_test::file_text(second), "Redirect successful\nin the second\n");
  EXPECT_EQ(current_log(), second);
}

TEST_F(LogFileTest, RedirectToTheSameFileAppends) {
  const std::string path = m_folder / generate_log_filename();
  ASSERT_TRUE(redirect_log(path));
  vw::vw_out(0, "console") << "kept\n";
  // Redirecting to the current file writes the pointer line and reopens the file for appending, so
  // earlier lines survive and a second Redirect successful follows.
  ASSERT_TRUE(redirect_log(path));
  vw::flush_log();
  EXPECT_EQ(velmora_test::file_text(path), "Redirect successful\nkept\nRedirecting log to: " + path +
                                 "\nRedirect successful\n");
}

TEST_F(LogFileTest, FailedOpenLogsIntoTheOldLogAndChangesNothing) {
  const std::string good = m_folder / "good.txt";
  ASSERT_TRUE(redirect_log(good));
  const std::string bad = m_folder / "missing/log.txt";
  // The failure is reported in the old file after the pointer line, and later output keeps going
  // to that file.
  EXPECT_FALSE(redirect_log(bad));
  EXPECT_EQ(current_log(), good);
  vw::vw_out(0, "console") << "still here\n";
  vw::flush_log();
  EXPECT_EQ(velmora_test::file_text(good), "Redirect successful\nRedirecting log to: " + bad + "\nOpen of " +
                                 bad + " failed.  Not redirecting log.\nstill here\n");
}
