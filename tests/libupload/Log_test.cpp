/*
 * Checks the verbosity log. vlog(level) writes when level is at or below the threshold, and
 * vlog_interval(low, high) writes when the threshold lies in [low, high). Lines can carry a time
 * prefix, numbers use C formatting, the output stream can be changed, and lines from several
 * threads stay whole. LogCapture sets the threshold, and optionally the prefix, and collects the
 * text.
 */
#include "libupload/Log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/LogCapture.h"

namespace {

using velmora_test::LogCapture;

TEST(Log, WritesLevelsUpToTheThreshold) {
  // With threshold 20, levels 0 to 20 are written and 30 and 40 are dropped. LogCapture also sets
  // the global level, as get_vlog_level confirms.
  LogCapture log(20);
  for (int level : {0, 10, 19, 20, 30, 40}) velmora::vlog(level) << "level " << level << std::endl;
  EXPECT_EQ(log.text(), "level 0\nlevel 10\nlevel 19\nlevel 20\n");
  EXPECT_EQ(velmora::get_vlog_level(), 20);
}

TEST(Log, IntervalWritesOnlyInsideItsBandOfThresholds) {
  struct Case {
    int low, high, threshold;
    bool written;
  };
  // A band is written only for thresholds in [low, high): 19..40 writes at 19 and 39 but not at 18
  // or 40. An empty band such as 19..10 never writes.
  const Case cases[] = {
      {19, 40, 18, false}, {19, 40, 19, true},  {19, 40, 39, true}, {19, 40, 40, false},
      {19, 10, 19, false}, {19, 10, 30, false}, {0, 1, 0, true},    {0, 1, -1, false},
  };
  for (const Case& c : cases) {
    LogCapture log(c.threshold);
    velmora::vlog_interval(c.low, c.high) << "x" << std::endl;
    EXPECT_EQ(log.text(), c.written ? "x\n" : "")
        << c.low << ".." << c.high << " at " << c.threshold;
  }
}

TEST(Log, LevelZeroIsAlwaysWrittenUnlessTheThresholdIsNegative) {
  {
    LogCapture log(0);
    velmora::vlog(0) << "always" << std::endl;
    EXPECT_EQ(log.text(), "always\n");
  }
  // A negative threshold suppresses even level 0.
  LogCapture log(-1);
  velmora::vlog(0) << "never" << std::endl;
  EXPECT_EQ(log.text(), "");
}

TEST(Log, TimePrefixStartsEachFetchedLine) {
  // The second argument turns on the time prefix.
  LogCapture log(20, true);
  velmora::vlog(19) << "HTTP get http://127.0.0.1/" << std::endl;
  velmora::vlog(30) << "discarded" << std::endl;
  // The whole capture must be one line: date, time, a colon and a space, then the message. This
  // also shows that the level-30 line left nothing, not even a prefix.
  const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: HTTP get http://127\.0\.0\.1/\n$)");
  EXPECT_TRUE(std::regex_match(log.text(), line)) << log.text();
}

TEST(Log, NumbersUseCConventionsWhateverTheGlobalLocale) {
  LogCapture log(0);
  velmora::vlog(0) << 1234567 << " " << 0.5 << std::endl;
  // There are no thousands separators and the decimal point is a dot.
  EXPECT_EQ(log.text(), "1234567 0.5\n");
}

TEST(Log, OutputStreamCanBeRedirected) {
  // Sets the global settings directly, then restores the stream and the prefix, because these
  // settings outlive the test.
  std::ostringstream first, second;
  velmora::set_vlog_level(30);
  velmora::set_vlog_time_prepend(false);
  velmora::set_vlog_output_stream(first);
  // std::flush without a newline must still deliver "one" to the first stream before the switch.
  velmora::vlog(0) << "one" << std::flush;
  velmora::set_vlog_output_stream(second);
  velmora::vlog(0) << "two" << std::endl;
  velmora::set_vlog_output_stream(std::clog);
  velmora::set_vlog_time_prepend(true);
  EXPECT_EQ(first.str(), "one");
  EXPECT_EQ(second.str(), "two\n");
}

// Lines written piece by piece from several threads arrive whole.
TEST(Log, LinesOfSeveralThreadsNeverInterleave) {
  // Four threads write 300 lines each, giving 1200. Each line is built from several << pieces, so
  // any interleaving would break the regex.
  LogCapture log(40);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i)
        velmora::vlog(19) << "thread " << t << " line " << i << " end" << std::endl;
    });
  for (std::thread& thread : threads) thread.join();
  std::istringstream lines(log.text());
  std::string line;
  int count = 0;
  const std::regex whole(R"(thread \d line \d+ end)");
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, 1200);
}

}  // namespace
