// Tests of the unexpected-error record: its exact text, the 1023-character
// rule and concurrent records.
#include "common/Global.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/common/support/LogCapture.h"

namespace {

class UnexpectedExceptionTest : public testing::Test {
protected:
  // Records append to this global buffer, so each test starts and ends with it emptied to stay
  // independent of test order.
  void SetUp() override { global::unexpected_exception_info[0] = '\0'; }
  void TearDown() override { global::unexpected_exception_info[0] = '\0'; }
};

}  // namespace

TEST_F(UnexpectedExceptionTest, RecordIsAppendedAndLoggedWordForWord) {
  LogCapture log;
  // A record reads Unexpected exception, the message, caught in, the optional place text, then
  // file/line and a newline. A null place drops that piece and its space, as the second record
  // shows.
  global::unexpected_exception(std::runtime_error("disk gone"), "StitchThread.cpp", 151,
                               "stitcher->align");
  global::unexpected_exception(std::runtime_error("second"), "main.cpp", 7, nullptr);
  const std::string first = "Unexpected exception disk gone caught in stitcher->align StitchThread.cpp/151\n";
  const std::string second = "Unexpected exception second caught in main.cpp/7\n";
  // Each record is appended to the buffer and also written to the log, so both hold the same two
  // lines.
  EXPECT_EQ(global::unexpected_exception_text(), first + second);
  EXPECT_EQ(log.text(), first + second);
}

TEST_F(UnexpectedExceptionTest, PiecesThatDoNotFitWholeAreSkipped) {
  // Filling 1000 bytes leaves 23 of the 1023 usable characters. The 21-character opening fits; the
  // message, the caught-in piece, the 20-character file name and 151 do not and are skipped; the
  // slash and the newline fill the last two places.
  std::memset(global::unexpected_exception_info, 'x', 1000);
  global::unexpected_exception_info[1000] = '\0';
  LogCapture log;
  global::unexpected_exception(std::runtime_error(std::string(30, 'm')),
                               "twenty_chars_file.cc", 151, nullptr);
  const std::string text = global::unexpected_exception_text();
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text.substr(1000), "Unexpected exception /\n");
  EXPECT_EQ(log.text(), "Unexpected exception /\n");

  // The buffer is full: a later record adds and logs nothing.
  global::unexpected_exception(std::runtime_error("late"), "a.cpp", 1, "where");
  EXPECT_EQ(global::unexpected_exception_text().size(), 1023u);
  EXPECT_EQ(log.text(), "Unexpected exception /\n");
  // A direct ue_log call is held to the same 1023-character limit.
  global::ue_log("more");
  EXPECT_EQ(global::unexpected_exception_text().size(), 1023u);
}

TEST_F(UnexpectedExceptionTest, ConcurrentRecordsNeverInterleave) {
  LogCapture log;
  std::vector<std::thread> threads;
  // Four threads each write five records, so 20 lines must come out whole. A record split by
  // another thread's pieces would fail the prefix check or the caught-in check on some line.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        global::unexpected_exception(std::runtime_error("e" + std::to_string(t)), "w.cpp", i,
                                     nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = global::unexpected_exception_text();
  size_t lines = 0, start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    EXPECT_EQ(line.rfind("Unexpected exception e", 0), 0u) << line;
    EXPECT_NE(line.find(" caught in w.cpp/"), std::string::npos) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 20u);
  // The log and the buffer must receive the records in the same order, which needs each record to
  // be added to both as one step.
  EXPECT_EQ(log.text(), text);
}

TEST(GlobalFlags, StoringAnExceptionReplacesThePreviousOne) {
  // threw_exception and exception are process-wide and are not reset here, so this test relies
  // only on the second store winning.
  global::store_exception(std::make_unique<std::runtime_error>("first"));
  global::store_exception(std::make_unique<std::runtime_error>("second"));
  EXPECT_TRUE(global::threw_exception);
  EXPECT_STREQ(global::exception->what(), "second");
}
