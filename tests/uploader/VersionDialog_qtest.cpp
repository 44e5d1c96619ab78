// Tests of the "Check for Updates" dialog with a real update-check thread
// against the stand-in service: the product line, the start-up switch, the
// answers as the dialog shows them, the buttons during a check, and a dialog
// closed during a check whose answer then reaches the caller.
#include "uploader/VersionDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <curl/curl.h>

#include <memory>
#include <string>

#include "StandinServer.h"
#include "tests/common/support/TempDir.h"
#include "uploader/Settings.h"
#include "uploader/VersionThread.h"

using velmora_test::StandinServer;

namespace {

// A window's part in the dialog's life: its own handler of the thread's
// finished(), detached while the dialog runs and attached again after.
struct Caller : QObject {
  // The constructor attaches at once; the test detaches before the dialog opens and attaches again
  // after it closes, so `answers` counts only finished() signals that arrive while attached.
  explicit Caller(VersionThread& version_thread) : thread(version_thread) { attach(); }
  void attach() {
    // The connection is queued, so `answers` grows only when the GUI thread's event loop runs, as
    // it does inside QTest::qWaitFor.
    connection = connect(&thread, &QWorkerThread::finished, this, [this] { ++answers; },
                         Qt::QueuedConnection);
  }
  // Only this connection is removed; the dialog's own connections to the same thread stay in
  // place.
  void detach() { disconnect(connection); }

  VersionThread& thread;
  QMetaObject::Connection connection;
  int answers = 0;
};

// The dialog opened as a caller opens it, its widgets found by object name.
struct Shown {
  // open() shows the dialog without blocking, so the test can go on and press its buttons; the
  // thread is shared and outlives every dialog.
  Shown(ProductName::Product product, VersionThread& thread) : dialog(product, nullptr, &thread) {
    dialog.open();
    version = dialog.findChild<QLabel*>("versionLabel");
    result = dialog.findChild<QLabel*>("resultLabel");
    check = dialog.findChild<QPushButton*>("checkButton");
    on_startup = dialog.findChild<QCheckBox*>("checkOnStartup");
    buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
  }
  // A check disables both the Check button and the button box, so both being enabled means no
  // check is running.
  bool idle() const { return check->isEnabled() && buttons->isEnabled(); }
  // Presses Check and waits for the answer.
  QString answer() {
    check->click();
    // The 60-second limit turns a missing answer into a failed comparison instead of a hang.
    if (!QTest::qWaitFor([&] { return idle(); }, 60000)) return "(no answer)";
    // The result label starts out hidden, so a check that never shows it yields "(hidden)".
    return result->isVisible() ? result->text() : "(hidden)";
  }

  VersionDialog dialog;
  QLabel* version;
  QLabel* result;
  QPushButton* check;
  QCheckBox* on_startup;
  QDialogButtonBox* buttons;
};

}  // namespace

class VersionDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<StandinServer> m_server;
  std::unique_ptr<velmora_test::TempDir> m_dir;
  std::unique_ptr<VersionThread> m_thread;

  // The rule answers only the next request on the update path; a `delay` in seconds keeps the
  // check running long enough for the test to look at the dialog mid-check.
  void answer_next(int status, std::string const& body, double delay = 0) {
    Json::Value rule;
    rule["path"] = "/version_messages/";
    rule["count"] = 1;
    rule["status"] = status;
    rule["body"] = body;
    rule["delay"] = delay;
    m_server->add_rules(Json::FastWriter().write(rule));
  }

 private slots:
  // curl is initialised before the server or the thread exists, and a single started thread serves
  // every test.
  void initTestCase() {
    curl_global_init(CURL_GLOBAL_ALL);
    m_server = std::make_unique<StandinServer>();
    VersionThread::s_prefix = m_server->url("");
    m_thread = std::make_unique<VersionThread>(ProductName::stitcher);
    m_thread->start();
  }
  // Each test gets an empty rule list and a fresh settings file, so stored values such as the
  // start-up switch begin at their defaults.
  void init() {
    m_server->reset();
    m_dir = std::make_unique<velmora_test::TempDir>();
    create_settings(QString::fromStdString(*m_dir / "settings.ini"));
    VersionThread::s_prefix = m_server->url("");
  }
  // The thread stops while the server is still up, and curl is cleaned up only after both are
  // gone.
  void cleanupTestCase() {
    m_thread->stop();
    m_thread.reset();
    m_server.reset();
    curl_global_cleanup();
  }

  void product_line_without_full_stop() {
    {
      Shown s(ProductName::uploader, *m_thread);
      QCOMPARE(s.version->text(), QString("You are currently running Velmora Upload version 1.3.0026"));
      QCOMPARE(s.dialog.windowTitle(), QString("Check for Updates"));
      QVERIFY(!s.result->isVisible());
    }
    {
      Shown s(ProductName::stitcher, *m_thread);
      QCOMPARE(s.version->text(), QString("You are currently running Velmora Stitch version 1.3.0026"));
    }
    // The earlier dialogs were destroyed when their scopes ended; only a dialog built after this
    // setting changes shows the new name.
    g_settings->setValue("stitcherSname", "StitchX");
    Shown s(ProductName::stitcher, *m_thread);
    QCOMPARE(s.version->text(), QString("You are currently running Velmora StitchX version 1.3.0026"));
  }

  void start_up_switch_is_stored_at_once() {
    Shown s(ProductName::stitcher, *m_thread);
    QVERIFY(s.on_startup->isChecked());
    // The setting is written as soon as the box changes, while the dialog is still open.
    s.on_startup->setChecked(false);
    QVERIFY(s.dialog.isVisible());
    QCOMPARE(g_settings->value("checkForUpdates", true).toBool(), false);
    Shown again(ProductName::stitcher, *m_thread);
    QVERIFY(!again.on_startup->isChecked());
    again.on_startup->setChecked(true);
    QCOMPARE(g_settings->value("checkForUpdates", false).toBool(), true);
  }

  void answers_as_shown() {
    Shown s(ProductName::stitcher, *m_thread);
    answer_next(200, "{\"message\": \"\"}");
    QCOMPARE(s.answer(), QString("No updates."));
    answer_next(200,
                "{\"message\": \"<a href=\\\"javascript:x\\\">click</a> or see "
                "https://share.velmora.org/news?a=1&b=2.\"}");
    // Markup from the service is escaped, the bare address becomes a link with its '&' escaped,
    // and the closing full stop stays outside the link.
    QCOMPARE(s.answer(), QString("&lt;a href=&quot;javascript:x&quot;&gt;click&lt;/a&gt; or see "
                                 "<a href=\"https://share.velmora.org/news?a=1&amp;b=2\">"
                                 "https://share.velmora.org/news?a=1&amp;b=2</a>."));
    answer_next(404, "gone");
    QCOMPARE(s.answer(), QString("Error fetching version information"));
    // The last answer stays while the next check runs.
    answer_next(200, "{}", 1.0);
    s.check->click();
    QCOMPARE(s.result->text(), QString("Error fetching version information"));
    QVERIFY(QTest::qWaitFor([&] { return s.idle(); }, 60000));
    QCOMPARE(s.result->text(), QString("No updates."));
  }

  void buttons_are_disabled_during_a_check() {
    Shown s(ProductName::stitcher, *m_thread);
    // The delay holds the check open long enough to see the busy label and the disabled buttons.
    answer_next(200, "{\"message\": \"later\"}", 1.0);
    s.check->click();
    QCOMPARE(s.check->text(), QString("Checking..."));
    QVERIFY(!s.check->isEnabled());
    QVERIFY(!s.buttons->isEnabled());
    QVERIFY(QTest::qWaitFor([&] { return s.idle(); }, 60000));
    QCOMPARE(s.check->text(), QString("Check for Updates"));
    QCOMPARE(s.result->text(), QString("later"));
  }

  // Escape closes the dialog during a check; the answer then goes to the
  // caller's own handler, attached again.
  void escape_during_a_check_hands_the_answer_to_the_caller() {
    Caller caller(*m_thread);
    caller.detach();
    {
      Shown s(ProductName::stitcher, *m_thread);
      // The three-second delay makes the answer arrive only after the dialog has been closed and
      // destroyed.
      answer_next(200, "{\"message\": \"for the window\"}", 3.0);
      s.check->click();
      QVERIFY(!s.buttons->isEnabled());
      // Escape closes the dialog even though its button box is disabled during the check.
      QTest::keyClick(&s.dialog, Qt::Key_Escape);
      QVERIFY(!s.dialog.isVisible());
      QCOMPARE(s.dialog.result(), int(QDialog::Rejected));
    }
    // Reattaching after the dialog is gone means the late finished() is counted exactly once, by
    // the caller.
    caller.attach();
    QVERIFY(QTest::qWaitFor([&] { return caller.answers == 1; }, 60000));
    QCOMPARE(m_thread->message(), std::string("for the window"));
  }
};

QTEST_MAIN(VersionDialogTest)
#include "VersionDialog_qtest.moc"
