// Tests of the final report of unexpected errors: titles, escaped records,
// batch-mode logging and the modal box.
#include "uploader/UnexpectedErrorReport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <stdexcept>

#include "common/Global.h"
#include "tests/common/support/LogCapture.h"

namespace {

// The report functions read these three globals. Clearing them before and after each test keeps a
// value set by one test from changing the title or text that the next test sees.
class UnexpectedErrorReportTest : public testing::Test {
protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    global::unexpected_exception_info[0] = '\0';
    global::out_of_disk_space = false;
    global::batch_mode = false;
  }
};

}  // namespace

TEST_F(UnexpectedErrorReportTest, TitlesForDiskRamAndOtherErrors) {
  {
    LogCapture log;
    // Two records are added. The test expects the out-of-RAM title when one record's message is
    // "std::bad_alloc", even though another record follows it.
    global::unexpected_exception(std::runtime_error("std::bad_alloc"), "a.cpp", 1, "Reading");
    global::unexpected_exception(std::runtime_error("other"), "b.cpp", 2, nullptr);
  }
  EXPECT_EQ(global::unexpected_error_box().title, "Out of RAM, sorry!");

  // The info string still holds both records here, so the disk-space title and text take
  // precedence over them.
  global::out_of_disk_space = true;
  const global::UnexpectedErrorBox disk = global::unexpected_error_box();
  EXPECT_EQ(disk.title, "Out of disk space");
  EXPECT_EQ(disk.text,
            "<b>Out of disk space while stitching Velmora, sorry.</b>\nPlease free up space on the "
            "drive you are saving your Velmora to and try stitching again.\n");

  global::out_of_disk_space = false;
  // Only with the flag off and the info string emptied does the general title come back.
  global::unexpected_exception_info[0] = '\0';
  EXPECT_EQ(global::unexpected_error_box().title, "Unexpected error, sorry!");
}

TEST_F(UnexpectedErrorReportTest, GeneralTextEscapesTheRecordsAndLinksTheSupportAddress) {
  // The ampersand in the contact name and the angle brackets in the message come back as entities,
  // so both are HTML-escaped in the text. add_html_line_breaks keeps each newline and adds "<br>"
  // after it, so "a\n\nb\n" gains three.
  global::set_support_contact("Velmora & Co", "https://support.example/velmora");
  {
    LogCapture log;
    global::unexpected_exception(std::runtime_error("Looking for type bbox but found <vector>"),
                                 "x.cpp", 3, nullptr);
  }
  const global::UnexpectedErrorBox box = global::unexpected_error_box();
  EXPECT_EQ(box.text,
            "Please report this to Velmora &amp; Co by visiting the following URL:<br>"
            "<a href=\"https://support.example/velmora\">https://support.example/velmora</a>"
            "\n\nMore information:\n\nUnexpected exception Looking for type bbox but found "
            "&lt;vector&gt; caught in x.cpp/3\n");
  EXPECT_EQ(global::add_html_line_breaks("a\n\nb\n"), "a\n<br>\n<br>b\n<br>");
}

TEST_F(UnexpectedErrorReportTest, BatchModeOnlyLogsTheReport) {
  // In batch mode the box's title and text are written to the log after two header lines, and no
  // box waits for a user.
  global::batch_mode = true;
  global::out_of_disk_space = true;
  LogCapture log;
  global::report_unexpected_exception_to_user();
  EXPECT_EQ(log.text(),
            "Reporting exception to user\n*** UNEXPECTED ERROR DIALOG ***\nOut of disk space\n" +
                global::unexpected_error_box().text + "\n");
}

// argc and argv are static because QApplication keeps references to them for its whole life.
TEST_F(UnexpectedErrorReportTest, InteractiveReportShowsAModalBoxWithLineBreaks) {
  static int argc = 1;
  static char name[] = "uploader_tests";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  {
    LogCapture log;
    global::unexpected_exception(std::runtime_error("boom"), "y.cpp", 9, "Start application");
  }
  QString title, informative;
  // The zero-delay timer runs inside the modal box's own event loop once the report call has
  // opened it. The timer reads the title and informative text, then accepts the box so that
  // report_unexpected_exception_to_user returns.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    informative = box->informativeText();
    box->accept();
  });
  LogCapture log;
  global::report_unexpected_exception_to_user();
  EXPECT_EQ(title.toStdString(), "Unexpected error, sorry!");
  // The informative text ends with the recorded context and file/line, and every newline in it is
  // followed by "<br>".
  EXPECT_TRUE(informative.endsWith("Start application y.cpp/9\n<br>")) << informative.toStdString();
  EXPECT_TRUE(informative.contains("More information:\n<br>\n<br>"));
  // Interactively, only the header line reaches the log; the box text does not.
  EXPECT_EQ(log.text(), "Reporting exception to user\n");
}
