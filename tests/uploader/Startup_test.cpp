// Tests of program start-up: the early options end the run where they should
// (without a display and without a log file), the log file records the run
// with the password masked, a logs folder that cannot be made ends the run,
// the program's name or "-u" chooses the uploader, the memory check asks only
// at 900000 KiB or less, and a batch-mode dialog raised before the event loop
// ends the run instead of entering the loop.
//
// The program runs as a child process with a temporary HOME; the pieces of
// start-up that need no process of their own run in-process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <cstdint>
#include <cstdlib>
#include <functional>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/Global.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/ToolRun.h"
#include "tests/uploader/support/VelmoraProcess.h"
#include "uploader/Startup.h"
#include "uploader/StitcherRoad.h"

namespace fs = std::filesystem;

namespace {

using velmora_test::ScopedEnv;
using velmora_test::TempDir;
using velmora_test::ToolRun;

using velmora_test::kVelmora;
using velmora_test::run_velmora_process;

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  if (fs::is_directory(folder))
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

const std::string kProductLine = "Velmora Stitch version 1.3.0026 (Linux)\n";

TEST(StartupProcess, EarlyOptionsEndTheRunWithoutDisplayOrLogFile) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_after_product_line;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "1.3.0026\n", ""},
      // Before the log file exists the log is on standard output.
      {{"--set-version", "2.5.7", "--version"}, 0, "set version number to 2.5.0007\n2.5.0007\n", ""},
      {{"--set-version", "2.5.7.9", "--version"}, 0, "set version number to 2.5.0007\n2.5.0007\n", ""},
      {{"--version", "--set-version", "2.5.7"}, 0, "1.3.0026\n", ""},
      {{"--set-version", "2.5"}, 1, "", "bad version number\n"},
      {{"--malloc-gb", "-1", "--version"}, 0, "mallocing 0 GB\n1.3.0026\n", ""},
      {{"--malloc-gb", "0.5", "--version"}, 0, "mallocing 0.5 GB\n1.3.0026\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    TempDir dir;
    const ToolRun run = run_velmora_process(c.args, dir, dir.path());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, kProductLine + c.err_after_product_line);
    EXPECT_TRUE(fs::is_directory(dir / "Velmoras/Logs"));
    EXPECT_TRUE(files_in(dir / "Velmoras/Logs").empty());
  }
}

TEST(StartupProcess, TheLogFileRecordsTheRunWithThePasswordMasked) {
  TempDir dir;
  const ToolRun run = run_velmora_process(
      {"--batch-mode", "--password", "secret", "--passwordx", "shown", "--password"}, dir, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind(kProductLine, 0), 0u) << run.err;
  const std::vector<fs::path> logs = files_in(dir / "Velmoras/Logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(logs[0].filename().string(), std::regex("log[0-9]{8}-[0-9]{6}\\.txt")))
      << logs[0];
  const std::string log = velmora_test::read_file(logs[0]);
  EXPECT_NE(log.find("command: " + kVelmora + " --batch-mode --password xxx --passwordx shown --password\n"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
  for (const std::string& line : std::vector<std::string>{"entered batch mode\n", "Velmora Stitch version 1.3.0026 (Linux)\n", "Starting " + kVelmora + "\n",
        "Version 1.3.0026\nBuilt ", "Computer stats: "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The stitcher's option pass rejects the line, before it needs a display.
  EXPECT_NE(run.err.find("don't understand arg '--passwordx'\n"), std::string::npos) << run.err;
}

TEST(StartupProcess, NologWritesNoFile) {
  TempDir dir;
  const ToolRun run = run_velmora_process({"--nolog", "--batch-mode"}, dir, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(files_in(dir / "Velmoras/Logs").empty());
  // The log went to the default stream instead.
  EXPECT_NE(run.out.find("Computer stats: "), std::string::npos) << run.out;
  // Without a display the stitcher's road says what it needs.
  EXPECT_NE(run.err.find("needs an X display"), std::string::npos) << run.err;
}

TEST(StartupProcess, ALogsFolderThatCannotBeMadeEndsTheRun) {
  TempDir dir;
  const std::string home = dir.write("plain-file", "not a folder");
  const ToolRun run = run_velmora_process({"--version"}, dir, home);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kProductLine + "Unable to create " + home + "/Velmoras/Logs/\n");
}

TEST(StartupProcess, TheProgramNameOrDashUChoosesTheUploader) {
  struct Case {
    std::string link;  // "" runs the binary itself
    std::vector<std::string> args;
    bool uploader;
  };
  // Each run ends at an argument nobody understands (the uploader's option
  // pass refuses it; the stitcher has no display here).
  const std::vector<Case> cases = {
      {"VelmoraUpload", {"--not-an-option"}, true},
      {"", {"--batch-mode", "--not-an-option", "-u"}, true},
      {"velmora-upload", {"--not-an-option"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir dir;
    std::string program = kVelmora;
    if (!c.link.empty()) {
      program = dir / c.link;
      fs::create_symlink(kVelmora, program);
    }
    const ToolRun run = run_velmora_process(c.args, dir, dir.path(), program);
    EXPECT_EQ(run.status, 1);
    if (c.uploader) {
      EXPECT_NE(run.err.find("don't understand arg '--not-an-option'\n"), std::string::npos) << run.err;
    }
    const std::vector<fs::path> logs = files_in(dir / "Velmoras/Logs");
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = velmora_test::read_file(logs[0]);
    EXPECT_NE(log.find(c.uploader ? "Velmora Upload version 1.3.0026 (Linux)\nStarting "
                                  : "Velmora Stitch version 1.3.0026 (Linux)\nStarting "),
              std::string::npos) << log;
  }
}

TEST(StartupPieces, TheLoggedCommandLineMasksOnlyTheValueAfterPassword) {
  EXPECT_EQ(logged_command_line({"velmora", "--password", "p w", "--passwordx", "q", "--password"}),
            "command: velmora --password xxx --passwordx q --password");
  EXPECT_EQ(logged_command_line({"velmora", "--password", "--password", "x"}),
            "command: velmora --password xxx xxx");
}

TEST(StartupPieces, TheProgramNameChoosesTheProduct) {
  EXPECT_TRUE(runs_uploader("/opt/VelmoraUpload.app/bin/VelmoraUpload", false));
  EXPECT_TRUE(runs_uploader("MyUploader", false));
  EXPECT_FALSE(runs_uploader("/opt/Upload/velmora", false));  // only the last component counts
  EXPECT_FALSE(runs_uploader("velmora-upload", false));
  EXPECT_TRUE(runs_uploader("velmora", true));
}

// In-process tests of the memory check and the event loop need the
// application object.
class StartupWithApplication : public ::testing::Test {
protected:
  void SetUp() override {
    global::batch_mode = false;
    global::threw_exception = false;
    global::exception.reset();
  }
  void TearDown() override { SetUp(); }

  // Presses the button `text` of the first message box that comes up; counts
  // the boxes seen.
  void answer_box_with(const QString& text) {
    QTimer::singleShot(0, [this, text] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        ++boxes_seen;
        box_text = box->text().toStdString();
        for (QAbstractButton* b : box->buttons())
          if (b->text() == text) b->click();
        return;
      }
      answer_box_with(text);  // not shown yet
    });
  }

  int argc = 1;
  char name[8] = "velmora";
  char* argv[2] = {name, nullptr};
  QApplication app{argc, argv};
  int boxes_seen = 0;
  std::string box_text;
};

TEST_F(StartupWithApplication, TheMemoryCheckAsksOnlyAtOrBelow900000Kilobytes) {
  EXPECT_TRUE(check_installed_ram(nullptr, 900001));
  EXPECT_EQ(boxes_seen, 0);

  answer_box_with("Continue");
  EXPECT_TRUE(check_installed_ram(nullptr, 900000));
  EXPECT_EQ(boxes_seen, 1);
  EXPECT_EQ(box_text.rfind("Not enough RAM.\n\nYour computer has 900 megabytes of RAM installed", 0), 0u)
      << box_text;
  EXPECT_NE(box_text.find("Velmora Stitch needs a minimum of 1 gigabyte"), std::string::npos);

  answer_box_with("Quit");
  EXPECT_FALSE(check_installed_ram(nullptr, 512000));
  EXPECT_EQ(boxes_seen, 2);
}

TEST_F(StartupWithApplication, InBatchModeTheMemoryCheckLogsItsBlockAndShowsNoBox) {
  global::batch_mode = true;
  LogCapture log;
  answer_box_with("Continue");  // would answer a box, were one shown
  EXPECT_FALSE(check_installed_ram(nullptr, 900000));
  QApplication::processEvents();
  EXPECT_EQ(boxes_seen, 0);
  EXPECT_TRUE(global::threw_exception);
  const std::string text = log.text();
  EXPECT_NE(text.find("**** BATCH-MODE DIALOG ****\nLocation: StitcherWindow:410 in function checkRam\n"
                      "Title: Not enough RAM\n"),
            std::string::npos) << text;
}

TEST_F(StartupWithApplication, ABatchModeDialogBeforeTheLoopEndsTheRunWithoutEnteringIt) {
  global::batch_mode = true;
  LogCapture log;
  check_installed_ram(nullptr, 1000);
  // Were the loop entered, it would run until this timer ended it with 7.
  QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
  EXPECT_EQ(run_event_loop(), 1);
  EXPECT_NE(log.text().find("Start application, global"), std::string::npos) << log.text();
}

TEST_F(StartupWithApplication, TheSplashIsTheUsersPictureElseTheBuiltInOne) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  LogCapture log;
  const QPixmap built_in = splash_picture();
  EXPECT_EQ(built_in.size(), QSize(480, 270));
  EXPECT_NE(log.text().find("load_pixmap: Couldn't read " + home.path() + "/Velmoras/Stitch.png\n"
                            "load_pixmap: Read :/Stitch.png\n"),
            std::string::npos) << log.text();

  fs::create_directories(home / "Velmoras");
  QPixmap own(32, 16);
  own.fill(Qt::red);
  ASSERT_TRUE(own.save(QString::fromStdString(home / "Velmoras/Stitch.png")));
  EXPECT_EQ(splash_picture().size(), QSize(32, 16));
}

TEST_F(StartupWithApplication, TheEventLoopStatusIsTheRunsStatus) {
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  EXPECT_EQ(run_event_loop(), 0);
}

// The whole start-up in-process, up to the stitcher's window (which needs an
// X display: the one the test run provides, or "--xvfb").
class StartupRun : public ::testing::Test {
protected:
  void SetUp() override {
    global::batch_mode = false;
    global::threw_exception = false;
    global::exception.reset();
  }
  // Runs the start-up with `args` after the program's name; the window is
  // closed (or the loop ended with 7, were it entered) as soon as it shows.
  int run(std::vector<std::string> args, StartupHooks hooks = {}) {
    args.insert(args.begin(), "velmora");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    hooks.splash_pause = false;
    if (!hooks.installed_ram_kilobytes) hooks.installed_ram_kilobytes = [] { return std::uint64_t(4000000); };
    if (!hooks.window_shown)
      hooks.window_shown = [this](QWidget* window) {
        platform = QGuiApplication::platformName().toStdString();
        title = window->windowTitle().toStdString();
        QTimer::singleShot(0, window, [window] { window->close(); });
      };
    return run_velmora(static_cast<int>(args.size()), argv.data(), hooks);
  }
  std::string log_text() const {
    const std::vector<fs::path> logs = files_in(home / "Velmoras/Logs");
    return logs.size() == 1 ? velmora_test::read_file(logs[0]) : "no single log file";
  }

  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", home.path().c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};
  std::string platform, title;
};

// The display of the test run, on the xcb platform; false when there is none.
bool use_test_display() {
  if (!std::getenv("DISPLAY")) return false;
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  return true;
}

TEST_F(StartupRun, TheRunEndsWithStatusZeroWhenTheWindowClosesNormally) {
  if (!use_test_display()) GTEST_SKIP() << "no X display";
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(platform, "xcb");
  EXPECT_EQ(title, "Velmora Stitch 1.3.0026");
  EXPECT_EQ(log_text().find("User opted to quit"), std::string::npos);
}

TEST_F(StartupRun, QuitInTheMemoryQuestionEndsTheRunWithStatusOne) {
  if (!use_test_display()) GTEST_SKIP() << "no X display";
  StartupHooks hooks;
  hooks.installed_ram_kilobytes = [] { return std::uint64_t(900000); };
  hooks.window_shown = [](QWidget*) {
    // Answers the memory question once it is up; were the loop entered
    // afterwards, it would end with 7.
    std::function<void()> answer = [&answer] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
          for (QAbstractButton* b : box->buttons())
            if (b->text() == "Quit") b->click();
          QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
          return;
        }
      QTimer::singleShot(10, answer);
    };
    QTimer::singleShot(0, answer);
  };
  EXPECT_EQ(run({}, hooks), 1);
  EXPECT_NE(log_text().find("Not enough RAM.\n\nYour computer has 900 megabytes"), std::string::npos);
  EXPECT_NE(log_text().find("User opted to quit due to limited RAM\n"), std::string::npos) << log_text();
}

TEST_F(StartupRun, InBatchModeTooLittleMemoryEndsTheRunBeforeTheLoop) {
  if (!use_test_display()) GTEST_SKIP() << "no X display";
  StartupHooks hooks;
  hooks.installed_ram_kilobytes = [] { return std::uint64_t(900000); };
  int boxes = 0;
  hooks.window_shown = [&boxes](QWidget*) {
    QTimer::singleShot(0, [&boxes] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w)) ++boxes;
      QCoreApplication::exit(7);
    });
  };
  EXPECT_EQ(run({"--batch-mode"}, hooks), 1);
  EXPECT_EQ(boxes, 0);
  const std::string log = log_text();
  EXPECT_NE(log.find("**** BATCH-MODE DIALOG ****\nLocation: StitcherWindow:410 in function checkRam\n"
                     "Title: Not enough RAM\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("User opted to quit due to limited RAM\n"), std::string::npos);
}

TEST_F(StartupRun, XvfbStartsTheDisplayTheWindowComesUpOn) {
  ScopedEnv no_display("DISPLAY", nullptr);
  ScopedEnv no_platform("QT_QPA_PLATFORM", nullptr);
  testing::internal::CaptureStderr();
  const int status = run({"--batch-mode", "--xvfb"});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0) << err;
  std::smatch display;
  ASSERT_TRUE(std::regex_search(err, display, std::regex("^Started Xvfb on display (:[0-9]+)\n"))) << err;
  EXPECT_EQ(std::getenv("DISPLAY"), display[1].str());
  EXPECT_EQ(platform, "xcb");
  EXPECT_EQ(title, "Velmora Stitch 1.3.0026");
}

}  // namespace
