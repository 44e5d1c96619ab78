// The stitcher window's commands that show it (its panorama view needs X):
// full screen with its question and the Alt+Return way back, full screen at
// once in batch mode, and Exit closing every top-level window.
#include "uploader/StitcherWindow.h"

#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QTest>

#include <memory>

#include "common/Global.h"
#include "tests/common/support/LogCapture.h"
#include "tests/uploader/support/GlTestMain.h"
#include "tests/uploader/support/ModalAnswerer.h"
#include "tests/uploader/support/WindowTestState.h"

using velmora_test::ModalAnswerer;

class StitcherWindowCommandsGlTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::WindowTestState> m_state;

 private slots:
  void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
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

    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Return, Qt::AltModifier);
    QVERIFY(normal());

    // Batch mode: at once, nothing asked, nothing logged.
    global::batch_mode = true;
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
    QWidget other;
    window.show();
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.ui.actionExit->trigger();
    QVERIFY(!window.isVisible());
    QVERIFY(!other.isVisible());
  }

};

VELMORA_GLTEST_MAIN(StitcherWindowCommandsGlTest)

#include "StitcherWindowCommands_gltest.moc"
