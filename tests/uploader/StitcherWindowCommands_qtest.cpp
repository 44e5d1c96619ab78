// Tests of the stitcher window's small commands, with the window built and
// not shown, on a temporary settings file: About (shown and in batch mode),
// copying the pictures' paths, help through the desktop's URL handler and
// the box when it refuses, the update announcement outside and during the
// update dialog, the modal Preferences, problem-report and update dialogs,
// "Upload >>", and a handler behind every menu entry and button of the form.
// Full screen and Exit, which show the window, are StitcherWindowCommands_gltest.
#include "uploader/StitcherWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <json/json.h>

#include <memory>
#include <string>

#include "StandinServer.h"
#include "common/Global.h"
#include "common/ProductName.h"
#include "tests/common/support/LogCapture.h"
#include "tests/uploader/support/ModalAnswerer.h"
#include "tests/uploader/support/WindowTestState.h"
#include "uploader/OptionsDialog.h"
#include "uploader/ReportWizard.h"
#include "uploader/Settings.h"
#include "uploader/VersionDialog.h"
#include "uploader/VersionThread.h"
#include "velmora-common/VelmoraStitcher.h"

using velmora_test::ModalAnswerer;

namespace {

// Receives the addresses handed to the desktop.
class UrlRecorder : public QObject {
  Q_OBJECT

 public slots:
  void open(QUrl const& url) { urls << url; }

 public:
  QList<QUrl> urls;
};

// Whether anything listens to an object's signal (QObject keeps the question
// protected; a pointer to the member taken here may be called on any object).
struct SignalPeek : QObject {
  static bool connected(QObject const* object, QMetaMethod const& signal) {
    return (object->*(&SignalPeek::isSignalConnected))(signal);
  }
};

// Every entry of a menu and its submenus, without separators and submenus.
void menu_entries(QMenu* menu, QList<QAction*>& entries) {
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) continue;
    if (action->menu())
      menu_entries(action->menu(), entries);
    else
      entries << action;
  }
}

}  // namespace

class StitcherWindowCommandsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::WindowTestState> m_state;

 private slots:
  void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

  void init() { m_state = std::make_unique<velmora_test::WindowTestState>(); }
  void cleanup() {
    if (global::threw_exception) {
      // A batch-mode dialog asked the event loop, not running here, to end:
      // every later nested loop (a modal dialog) would return at once until
      // the application's loop has run.
      QTimer::singleShot(0, qApp, &QCoreApplication::quit);
      QCoreApplication::exec();
    }
    m_state.reset();
    QDesktopServices::unsetUrlHandler("https");
  }

  void about_box() {
    StitcherWindow window;
    {
      ModalAnswerer boxes;
      window.ui.actionAbout->trigger();
      QCOMPARE(int(boxes.seen.size()), 1);
      QCOMPARE(boxes.seen[0].title, QString("Velmora Stitch"));
      QCOMPARE(boxes.seen[0].parent, &window);
      QVERIFY2(boxes.seen[0].text.startsWith("Velmora Stitch Version 1.3.0026<br>\nBuilt "),
               qPrintable(boxes.seen[0].text));
    }
    const QString text = StitcherWindow::about_text();
    QVERIFY(text.contains(QString::fromStdString("(source " + version_git + ")<br>\n<br><br><small>")));
    QVERIFY(text.endsWith(QString("<small>") + StitcherWindow::sift_credit + "</small>"));

    global::batch_mode = true;
    LogCapture log;
    ModalAnswerer boxes;
    window.on_actionAbout_triggered();
    QTest::qWait(100);
    QVERIFY(boxes.seen.empty());
    QVERIFY(global::threw_exception);
    const std::string logged = log.text();
    QVERIFY(logged.find("**** BATCH-MODE DIALOG ****") != std::string::npos);
    QVERIFY(logged.find(" in function on_actionAbout_triggered\nTitle: Velmora Stitch\nMessage: Velmora Stitch "
                        "Version 1.3.0026<br>\n") != std::string::npos);
  }

  void copy_image_filenames() {
    StitcherWindow window;
    ImageLayout& layout = window.m_stitcher->m_image_layout;
    for (const char* path : {"/a/b.jpg", "/a/c d.jpg"})
      layout.m_images.push_back(std::make_shared<VelmoraStitcherImage>(path));
    layout.update_layout();
    window.ui.actionCopy_Image_Filenames_to_Clipboard->trigger();
    QCOMPARE(QApplication::clipboard()->text(), QString("'/a/b.jpg' '/a/c d.jpg'"));

    window.clear_stitcher();
    window.on_actionCopy_Image_Filenames_to_Clipboard_triggered();
    QCOMPARE(QApplication::clipboard()->text(), QString(""));
  }

  void help_opens_the_versioned_page() {
    StitcherWindow window;
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("https", &recorder, "open");
    window.ui.actionStitcher_Help->trigger();
    QCOMPARE(recorder.urls.size(), 1);
    QCOMPARE(recorder.urls[0].toString(), QString::fromStdString(outside_address(outside::help_site)) +
                                              "/stitcher/1.3.0026/help.html");
    QVERIFY(m_state->titles.isEmpty());

    // The site is a setting; a trailing slash is not doubled.
    g_settings->setValue(outside::help_site.key, "https://help.example.org/");
    window.on_actionStitcher_Help_triggered();
    QCOMPARE(recorder.urls.size(), 2);
    QCOMPARE(recorder.urls[1].toString(), QString("https://help.example.org/stitcher/1.3.0026/help.html"));
  }

  void help_refused_gives_the_address_as_a_link() {
    StitcherWindow window;
    // A handler without the named slot: the desktop reports failure.
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler("https", &recorder, "no_such_slot");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No such method"));
    window.on_actionStitcher_Help_triggered();
    const QString address = StitcherWindow::help_address();
    QCOMPARE(m_state->titles, QStringList{"Unable to open help"});
    QCOMPARE(m_state->texts[0], "Oops.  We were unable to automatically open the help URL.  Please open <a href=\"" +
                             address + "\">" + address + "</a> in your browser.");
    QVERIFY(Qt::mightBeRichText(m_state->texts[0]));
  }

  // The window's box shows the service's message escaped, with its address
  // as a link; while the update dialog runs the dialog has the answers.
  void update_announcement() {
    velmora_test::StandinServer server;
    VersionThread::s_prefix = server.url("");
    const auto answer_next = [&](std::string const& message) {
      Json::Value rule;
      rule["path"] = "/version_messages/";
      rule["count"] = 1;
      rule["status"] = 200;
      rule["body"] = "{\"message\": " + Json::valueToQuotedString(message.c_str()) + "}";
      server.add_rules(Json::FastWriter().write(rule));
    };
    StitcherWindow window;
    VersionThread& thread = window.m_version_thread;
    QSignalSpy checks(&thread, &QWorkerThread::finished);

    // Nothing to announce: no box.
    answer_next("");
    thread.check_version();
    QTRY_COMPARE_WITH_TIMEOUT(checks.count(), 1, 60000);
    QTest::qWait(50);
    QVERIFY(m_state->titles.isEmpty());

    answer_next("Version 2 <b>is out</b> & free: https://share.velmora.org/news");
    thread.check_version();
    QTRY_COMPARE_WITH_TIMEOUT(m_state->titles.size(), 1, 60000);
    QCOMPARE(m_state->titles[0], QString("Velmora Stitch Update"));
    QCOMPARE(m_state->texts[0], QString("Version 2 &lt;b&gt;is out&lt;/b&gt; &amp; free: "
                                 "<a href=\"https://share.velmora.org/news\">https://share.velmora.org/news</a>"));

    // A plain message with an entity only is still read as rich text.
    answer_next("Tom & Jerry");
    thread.check_version();
    QTRY_COMPARE_WITH_TIMEOUT(m_state->titles.size(), 2, 60000);
    QVERIFY(Qt::mightBeRichText(m_state->texts[1]));
    QVERIFY(m_state->texts[1].contains("Tom &amp; Jerry"));

    // An answer while the update dialog runs: only the dialog shows it.
    {
      ModalAnswerer dialogs;
      int answered = -1;
      dialogs.on_dialog = [&](QDialog& dialog) {
        const int before = checks.count();
        answer_next("during the dialog");
        thread.check_version();
        if (QTest::qWaitFor([&] { return checks.count() > before; }, 60000))
          QTest::qWait(50);  // the queued finished() reaches whoever listens
        answered = checks.count() - before;
        dialog.reject();
      };
      window.ui.actionCheck_for_Updates->trigger();
      QCOMPARE(answered, 1);
      QCOMPARE(int(dialogs.seen.size()), 1);
      QCOMPARE(dialogs.seen[0].class_name, QString("VersionDialog"));
    }
    QCOMPARE(m_state->titles.size(), 2);

    // Afterwards the window announces again.
    answer_next("after the dialog");
    thread.check_version();
    QTRY_COMPARE_WITH_TIMEOUT(m_state->titles.size(), 3, 60000);
    QCOMPARE(m_state->texts[2], QString("<qt>after the dialog</qt>"));
  }

  void dialogs_run_modally() {
    StitcherWindow window;
    ModalAnswerer dialogs;
    window.ui.actionOptions->trigger();
    window.ui.actionReportBug->trigger();
    window.ui.actionCheck_for_Updates->trigger();
    QCOMPARE(int(dialogs.seen.size()), 3);
    const struct {
      const char* class_name;
      QWidget* parent;
    } expected[] = {{"OptionsDialog", nullptr}, {"ReportWizard", &window}, {"VersionDialog", &window}};
    for (int i = 0; i < 3; ++i) {
      QCOMPARE(dialogs.seen[std::size_t(i)].class_name, QString(expected[i].class_name));
      QVERIFY(dialogs.seen[std::size_t(i)].modal);
      QCOMPARE(dialogs.seen[std::size_t(i)].parent, expected[i].parent);
    }
    // The dialogs are gone with their commands.
    QVERIFY(window.findChildren<QDialog*>().isEmpty());
  }

  void upload_button_of_the_show_tab() {
    StitcherWindow window;
    window.set_stitch_mode(StitcherWindow::STITCH_PASS2_MODE);
    window.ui.tabWidget->setCurrentIndex(2);
    window.ui.showDoneButton->click();
    QCOMPARE(window.ui.tabWidget->currentIndex(), 3);
  }

  // Every command of the form reaches a handler: the menu entries (the
  // recent files among them) and the buttons.
  void every_entry_and_button_has_a_handler() {
    StitcherWindow window;
    QList<QAction*> entries;
    for (QAction* menu : window.ui.menuBar->actions()) menu_entries(menu->menu(), entries);
    QVERIFY(entries.size() >= 15);
    const QMetaMethod triggered = QMetaMethod::fromSignal(&QAction::triggered);
    for (QAction* entry : entries)
      QVERIFY2(SignalPeek::connected(entry, triggered), qPrintable(entry->objectName() + " " + entry->text()));

    const QMetaMethod clicked = QMetaMethod::fromSignal(&QAbstractButton::clicked);
    const QList<QPushButton*> buttons = window.findChildren<QPushButton*>();
    QVERIFY(buttons.size() >= 12);
    for (QPushButton* button : buttons)
      QVERIFY2(SignalPeek::connected(button, clicked), qPrintable(button->objectName()));
  }
};

QTEST_MAIN(StitcherWindowCommandsTest)

#include "StitcherWindowCommands_qtest.moc"
