/*
 * Checks ProgressCallback's abort handling, its shared dummy instance, the Exception type and the
 * text that TerminalProgressCallback writes. A request_abort made on another thread is seen by
 * abort_requested. After that, abort_if_requested throws an Exception with empty text, and it
 * writes one log line only when the LogCapture threshold lets that line through. A subclass that
 * overrides abort_requested also drives abort_if_requested. Terminal output is read by capturing
 * stdout around a single call.
 */
#include "libupload/ProgressCallback.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "libupload/Exception.h"
#include "libupload/Log.h"
#include "support/LogCapture.h"

namespace {

using velmora_test::LogCapture;

TEST(ProgressCallback, AbortIfRequestedThrowsAnEmptyExceptionOnlyAfterARequest) {
  // At threshold 30 the abort line is kept; the next test shows that at 20 it is dropped.
  LogCapture log(30);
  velmora::ProgressCallback progress;
  EXPECT_FALSE(progress.abort_if_requested());
  EXPECT_EQ(log.text(), "");

  // The cancel comes from another thread, as the GUI does it.
  std::thread canceller([&] { progress.request_abort(); });
  // Joining before the checks orders the other thread's request before the reads below.
  canceller.join();
  EXPECT_TRUE(progress.abort_requested());
  try {
    progress.abort_if_requested();
    FAIL() << "no exception";
  } catch (const velmora::Exception& e) {
    // Empty text marks a cancel rather than an error; the Uploader tests expect the same for a
    // cancelled login.
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_EQ(log.text(), "velmora::abort_if_requested throwing Exception\n");
}

TEST(ProgressCallback, AbortLineIsDiscardedAtTheStartUpThreshold) {
  LogCapture log(20);
  velmora::ProgressCallback progress;
  progress.request_abort();
  EXPECT_THROW(progress.abort_if_requested(), velmora::Exception);
  EXPECT_EQ(log.text(), "");
}

// A subclass that answers the abort question from elsewhere is honoured.
TEST(ProgressCallback, AbortIfRequestedAsksTheVirtualQuestion) {
  struct External : velmora::ProgressCallback {
    bool stop = false;
    // Because only the query is overridden, abort_if_requested must ask abort_requested virtually
    // rather than read the request flag itself.
    bool abort_requested() const override { return stop; }
  } progress;
  EXPECT_FALSE(progress.abort_if_requested());
  progress.stop = true;
  EXPECT_THROW(progress.abort_if_requested(), velmora::Exception);
}

TEST(ProgressCallback, DummyInstanceIsOneQuietCallback) {
  const velmora::ProgressCallback& a = velmora::ProgressCallback::dummy_instance();
  // Every call returns the same address, so all callers share one object.
  EXPECT_EQ(&a, &velmora::ProgressCallback::dummy_instance());
  // These calls go through a const reference, so report_progress and report_finished must be const
  // members.
  a.report_progress(0.5);
  a.report_finished();
  // The dummy never aborts, so the check returns false and does not throw.
  EXPECT_FALSE(a.abort_if_requested());
}

TEST(ProgressCallback, ExceptionIsARuntimeErrorWithItsMessage) {
  try {
    throw velmora::Exception("Creating velmora failed.");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Creating velmora failed.");
  }
}

// Returns only what body wrote to stdout between the start and the end of the capture.
std::string terminal_output(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

TEST(TerminalProgressCallback, DrawsBarAndPercentage) {
  struct Case {
    double fraction;
    std::string expected;
  };
  // At width 10, a fraction of 0.25 draws 2 stars (2.5 rounded down). Fractions below 0 or above 1
  // keep the bar between empty and full, while the percentage shows the raw value, e.g. -1% and
  // 101%.
  const Case cases[] = {
      {0.25, "\r[**........] 25%"},
      {1.0, "\r[**********] 100%"},
      {0.0, "\r[..........] 0%"},
      {-0.01, "\r[..........] -1%"},
      {1.01, "\r[**********] 101%"},
  };
  velmora::TerminalProgressCallback bar("", "", 0, 10);
  for (const Case& c : cases)
    EXPECT_EQ(terminal_output([&] { bar.report_progress(c.fraction); }), c.expected)
        << c.fraction;
}

TEST(TerminalProgressCallback, PadsTextAfterPercentageAndFinishes) {
  velmora::TerminalProgressCallback bar("Up ", " tiles", 10, 4);
  // Spaces after the text pad the line, so a later redraw after the carriage return can cover the
  // earlier text.
  EXPECT_EQ(terminal_output([&] { bar.report_progress(0.5); }), "\rUp [**..] 50% tiles    ");
  EXPECT_EQ(terminal_output([&] { bar.report_finished(); }),
            "\rUp [****] Complete!     \n");
  // An abort starts a new line instead of redrawing, so the last bar stays on screen.
  EXPECT_EQ(terminal_output([&] { bar.report_aborted("network"); }), "\nAborted: network\n");

  // With the third argument 0, no spaces follow "Complete!".
  velmora::TerminalProgressCallback narrow("", "", 0, 3);
  EXPECT_EQ(terminal_output([&] { narrow.report_finished(); }), "\r[***] Complete!\n");
}

}  // namespace
