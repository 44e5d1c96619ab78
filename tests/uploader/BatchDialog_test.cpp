// Tests of the batch-mode replacement of message boxes.
#include "uploader/BatchDialog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include "common/Global.h"
#include "tests/common/support/LogCapture.h"

namespace {

// Every test starts and ends with batch mode off and no stored exception, so one test's batch run
// cannot leak into the next; TearDown simply reruns SetUp.
class BatchDialogTest : public testing::Test {
protected:
  void SetUp() override {
    global::batch_mode = false;
    global::threw_exception = false;
    global::exception.reset();
  }
  void TearDown() override { SetUp(); }
};

// Builds a QCoreApplication, runs the action once the loop starts, and returns the loop's exit
// status. argc and argv are static because QCoreApplication keeps referring to them for its whole
// life. A 5000 ms timer exits with 7, so a dialog helper that never ends the loop fails with
// status 7 instead of hanging.
int run_event_loop_with(const std::function<void()>& action) {
  static int argc = 1;
  static char name[] = "uploader_tests";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QTimer::singleShot(0, &app, action);
  QTimer::singleShot(5000, &app, [] { QCoreApplication::exit(7); });
  return app.exec();
}

}  // namespace

// Outside batch mode the helper logs only the message and a newline, with no location block, and
// stores nothing.
TEST_F(BatchDialogTest, InteractiveRunLogsOnlyTheMessage) {
  LogCapture log;
  log_dialog_helper("Title", "Something happened", "Window.cpp", "on_save", 12);
  EXPECT_EQ(log.text(), "Something happened\n");
  EXPECT_FALSE(global::threw_exception);
  EXPECT_EQ(global::exception, nullptr);
}

// The block's location line is built as file, colon, line number, then " in function " and the
// function name. Status 1 shows the helper itself ends the event loop.
TEST_F(BatchDialogTest, BatchModeLogsTheBlockStoresTheErrorAndEndsTheLoopWithStatus1) {
  global::batch_mode = true;
  LogCapture log;
  const int status = run_event_loop_with([] {
    log_dialog_helper("Save failed", "Could not write", "StitcherWindow.cpp", "save_project", 420);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(log.text(),
            "**** BATCH-MODE DIALOG ****\n"
            "Location: StitcherWindow.cpp:420 in function save_project\n"
            "Title: Save failed\n"
            "Message: Could not write\n");
  EXPECT_TRUE(global::threw_exception);
  ASSERT_NE(global::exception, nullptr);
  EXPECT_STREQ(global::exception->what(), "BatchException");
  EXPECT_NE(dynamic_cast<BatchException*>(global::exception.get()), nullptr);
}

// LOG_DIALOG takes its file and function from the call site; inside this lambda the function name
// is operator().
TEST_F(BatchDialogTest, EmptyTitleAndMessageStillWriteTheWholeBlock) {
  global::batch_mode = true;
  LogCapture log;
  const int status = run_event_loop_with([] { LOG_DIALOG("", ""); });
  EXPECT_EQ(status, 1);
  const std::string text = log.text();
  // rfind from position 0 returning 0 is a starts-with check.
  EXPECT_EQ(text.rfind("**** BATCH-MODE DIALOG ****\nLocation: ", 0), 0u) << text;
  EXPECT_NE(text.find("BatchDialog_test.cpp:"), std::string::npos);
  EXPECT_NE(text.find(" in function operator()\nTitle: \nMessage: \n"), std::string::npos) << text;
}
