// The stitcher window's commands that show it (its panorama view needs X):
// full screen with its question and the Alt+Return way back, full screen at
// once in batch mode, Exit closing every top-level window, and Exit during a
// stitch going through the quit prompt.
#include "uploader/StitcherWindow.h"

#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include <vw/Core/ProgressCallback.h>

#include "common/Global.h"
#include "tests/common/support/LogCapture.h"
#include "tests/uploader/support/GlTestMain.h"
#include "tests/uploader/support/MessageBoxes.h"
#include "tests/uploader/support/ModalAnswerer.h"
#include "tests/uploader/support/WindowTestState.h"

#include "velmora-common/VelmoraStitcher.h"

using velmora_test::ModalAnswerer;

namespace {

// Engine steps whose alignment reports progress until the stitch is aborted.
class AligningForEver : public StitchSteps {
 public:
  // Sets "aligning" so the test knows the stitch thread is inside alignment. The loop has no exit
  // of its own: x cycles from 0 to 0.99 in steps of 0.01, and only an exception from
  // report_progress ends it. The 1 ms sleep keeps the thread from spinning.
  void align(VelmoraStitcher&, vw::ProgressCallback const& p) override {
    aligning = true;
    for (double x = 0;; x = std::fmod(x + 0.01, 1.0)) {
      p.report_progress(x);  // throws once aborted
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The remaining steps do nothing and are never reached while alignment loops; projection_size
  // returns a fixed 4×2.
  void set_camera_response(VelmoraStitcher&) override {}
  void vignette_analysis(VelmoraStitcher&, bool, vw::ProgressCallback const&) override {}
  void find_overlap_range(VelmoraStitcher&, std::pair<double, double>&, std::pair<double, double>&) override {}
  vw::Vector2i projection_size(VelmoraStitcher&, int) override { return vw::Vector2i(4, 2); }
  void project_pass1(VelmoraStitcher&, vw::Vector2i const&, bool, vw::ProgressCallback const&) override {}
  void blend_pass1(VelmoraStitcher&, vw::Vector2i const&, vw::ProgressCallback const&, bool, float) override {}
  void project_pass2(VelmoraStitcher&, vw::Vector2i const&) override {}
  void blend_pass2(VelmoraStitcher&, vw::Vector2i const&, vw::ProgressCallback const&, bool, float) override {}

  // Atomic because the stitch thread writes it and the test thread polls it.
  std::atomic<bool> aligning{false};
};

}  // namespace

class StitcherWindowCommandsGlTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::WindowTestState> m_state;

 private slots:
  // Keeps the application from quitting when Exit closes every window.
  void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
  // Each test gets fresh window state, which is destroyed in cleanup.
  void init() { m_state = std::make_unique<velmora_test::WindowTestState>(); }
  void cleanup() { m_state.reset(); }

  void full_screen_and_back() {
    StitcherWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto normal = [&] {
      return !window.isFullScreen() && window.menuBar()->isVisible() && window.statusBar()->isVisible();
    };
    QVERIFY(normal());

    // Cancel must leave the window as it was; the question is a parentless Information box with Ok
    // as default and Cancel as escape.
    ModalAnswerer boxes;
    boxes.answer = QMessageBox::Cancel;
    window.ui.actionFullscreen->trigger();
    QCOMPARE(int(boxes.seen.size()), 1);
    ModalAnswerer::Seen const& asked = boxes.seen[0];
    QCOMPARE(asked.title, QString("Fullscreen"));
    QCOMPARE(asked.text, QString("To return from fullscreen mode to regular mode press Alt+Return"));
    QCOMPARE(asked.icon, QMessageBox::Information);
    QCOMPARE(asked.parent, nullptr);
    QCOMPARE(asked.buttons, QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(asked.default_button, QMessageBox::Ok);
    QCOMPARE(asked.escape_button, QMessageBox::Cancel);
    QVERIFY(normal());

    boxes.answer = QMessageBox::Ok;
    window.ui.actionFullscreen->trigger();
    QCOMPARE(int(boxes.seen.size()), 2);
    QVERIFY(window.isFullScreen());
    QVERIFY(window.menuBar()->isHidden());
    QVERIFY(window.statusBar()->isHidden());

    // The key click only reaches a window that is active, so activation is awaited before
    // Alt+Return.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Return, Qt::AltModifier);
    QVERIFY(normal());

    // Batch mode: at once, nothing asked, nothing logged.
    global::batch_mode = true;
    // In batch mode, going full screen must not show the box, log it, or set the batch-mode
    // exception flag.
    LogCapture log;
    window.on_actionFullscreen_triggered();
    QVERIFY(window.isFullScreen());
    QCOMPARE(int(boxes.seen.size()), 2);
    QVERIFY(log.text().find("Fullscreen") == std::string::npos);
    QVERIFY(!global::threw_exception);
    window.normalScreenSlot();
    QVERIFY(normal());
  }

  void exit_closes_every_window() {
    StitcherWindow window;
    // A separate top-level widget, so the test checks that Exit closes more than its own window.
    QWidget other;
    window.show();
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.ui.actionExit->trigger();
    QVERIFY(!window.isVisible());
    QVERIFY(!other.isVisible());
  }

  // Exit while a stitch runs asks first: Continue keeps the window and the
  // stitch, Quit ends the stitch and closes the window.
  void exit_during_a_stitch_asks_first() {
    auto steps = std::make_shared<AligningForEver>();
    StitcherWindow window(nullptr, steps);
    // Gives the stitcher a project path inside the test's temporary directory.
    window.m_stitcher->m_velmora_filename = m_state->dir / "trip.velmora";
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The thread runs the window's own stitcher. Waiting up to 30 s for "aligning" ensures Exit
    // arrives mid-stitch.
    window.m_stitch_thread.m_stitcher = window.m_stitcher;
    window.m_stitch_thread.start();
    QVERIFY(QTest::qWaitFor([&] { return steps->aligning.load(); }, 30000));

    {
      velmora_test::MessageBoxes boxes;
      boxes.replies = {"Continue"};
      window.ui.actionExit->trigger();
      QCOMPARE(int(boxes.seen.size()), 1);
      QVERIFY(boxes.seen[0].text.startsWith("Stitching is unfinished.  If you quit now"));
    }
    QVERIFY(window.isVisible());
    QVERIFY(window.m_stitch_thread.isRunning());

    {
      // Quit must abort the stitch and wait for it: once Exit returns, the thread is no longer
      // running and the window is hidden.
      velmora_test::MessageBoxes boxes;
      boxes.replies = {"Quit"};
      window.ui.actionExit->trigger();
      QCOMPARE(int(boxes.seen.size()), 1);
    }
    QVERIFY(!window.isVisible());
    QVERIFY(!window.m_stitch_thread.isRunning());
  }
};

VELMORA_GLTEST_MAIN(StitcherWindowCommandsGlTest)

#include "StitcherWindowCommands_gltest.moc"
