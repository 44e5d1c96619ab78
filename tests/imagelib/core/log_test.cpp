/*
 * Checks the logging stream returned by vw_out. Lines from many threads come out whole, messages
 * above the debug threshold are dropped, formatting does not carry over from one statement to the
 * next, and text is written only when its line ends or its thread ends. set_output_stream sends
 * later lines elsewhere. LogCapture points the log at a string stream in SetUp and restores
 * std::cout and the DebugMessage threshold in TearDown, so every test starts from the defaults.
 * lines() splits the captured text for comparison.
 */
#include <vw/Core/Log.h>

#include <gtest/gtest.h>

#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sends the log into a string for the test and restores the defaults after.
class LogCapture : public ::testing::Test {
protected:
  void SetUp() override { vw::set_output_stream(m_out); }
  void TearDown() override {
    vw::set_output_stream(std::cout);
    vw::set_debug_level(vw::DebugMessage);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(m_out.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  std::ostringstream m_out;
};

TEST_F(LogCapture, LinesOfEightThreadsStayWhole) {
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Many small insertions per line, some lines ended by std::endl.
        std::ostream& out = vw::vw_out(vw::DebugMessage, t % 2 ? "math" : "console");
        out << "thread " << t << " line " << i;
        for (int k = 0; k < 10; ++k) out << ' ' << k;
        // One line in three ends with std::endl and the rest with '\n', so both must close a line.
        if (i % 3) out << '\n';
        else out << std::endl;
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto written = lines();
  // The exact count shows that no line was split or merged. The set then ignores how threads
  // interleaved.
  ASSERT_EQ(written.size(), std::size_t(kThreads * kLines));
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) +
                      " 0 1 2 3 4 5 6 7 8 9");
  EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), expected);
}

TEST_F(LogCapture, ThresholdDropsHigherLevels) {
  struct Case { int threshold; int level; bool written; };
  const Case cases[] = {
      {30, 0, true}, {30, 10, true}, {30, 20, true}, {30, 30, true}, {30, 40, false},
      {20, 30, false}, {0, 0, true}, {0, 10, false},
  };
  for (const Case& c : cases) {
    m_out.str("");
    vw::set_debug_level(c.threshold);
    // A manipulator at the end of a statement adds no text.
    vw::vw_out(c.level, "console") << "level " << c.level << std::setprecision(2) << '\n';
    EXPECT_EQ(m_out.str(), c.written ? "level " + std::to_string(c.level) + "\n" : "")
        << "threshold " << c.threshold << " level " << c.level;
  }
  // The last case left the threshold at 0, and TearDown puts the default back.
  EXPECT_EQ(vw::debug_level(), 0);
}

TEST_F(LogCapture, FormatIsResetForEveryStatement) {
  vw::vw_out(vw::InfoMessage) << std::fixed << std::setprecision(2) << std::hex << 3.14159 << ' '
                              << 255 << '\n';
  vw::vw_out(vw::InfoMessage) << 3.14159265 << ' ' << 255 << ' ' << 1234567.0 << '\n';
  // The second statement prints with default formatting, 6 significant digits and decimal,
  // although the first set fixed, precision 2 and hex.
  EXPECT_EQ(lines(), (std::vector<std::string>{"3.14 ff", "3.14159 255 1.23457e+06"}));
}

TEST_F(LogCapture, PartialLineWaitsForItsNewline) {
  vw::vw_out(vw::InfoMessage) << "Starting ";
  EXPECT_EQ(m_out.str(), "");
  // A flush alone does not write a partial line.
  vw::vw_out(vw::InfoMessage) << "pass 2" << std::flush;
  EXPECT_EQ(m_out.str(), "");
  vw::vw_out(vw::InfoMessage) << "\n";
  EXPECT_EQ(m_out.str(), "Starting pass 2\n");
}

TEST_F(LogCapture, SwitchingStreamsSendsLaterLinesToTheNewOne) {
  vw::vw_out(0) << "Redirecting log to: new\n";
  std::ostringstream second;
  vw::set_output_stream(second);
  vw::vw_out(0) << "Redirect successful" << std::endl;
  EXPECT_EQ(m_out.str(), "Redirecting log to: new\n");
  EXPECT_EQ(second.str(), "Redirect successful\n");
  // Points the log back at m_out before `second` is destroyed at the end of the test.
  vw::set_output_stream(m_out);
}

TEST_F(LogCapture, ThreadEndingMidLineStillLogsIt) {
  std::thread([] { vw::vw_out(vw::InfoMessage) << "no newline"; }).join();
  // The text left when the thread exits is written with a newline added.
  EXPECT_EQ(m_out.str(), "no newline\n");
}

}  // namespace
