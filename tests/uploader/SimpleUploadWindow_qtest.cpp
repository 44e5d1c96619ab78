// Tests of the uploader window, shown on the offscreen platform, uploading
// JPEG pictures made here to the stand-in service: the form after set-up, the
// refusal of an incomplete form, a whole upload with what it leaves in the
// form and on standard output, aborts (interactive, batch mode, "exception",
// a late finished()), the choice of server, proxy and name, closing during an
// upload, the image chooser, status texts, help, About and the update box.
#include "uploader/SimpleUploadWindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGroupBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <curl/curl.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "StandinServer.h"
#include "common/Global.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/GradientJpeg.h"
#include "tests/uploader/support/MessageBoxes.h"
#include "uploader/Settings.h"
#include "velmora-common/Panorama.h"
#include "velmora-common/Paths.h"

using velmora_test::StandinServer;
using Boxes = velmora_test::MessageBoxes;

namespace {

// Standard output while it lives.
struct StdoutCapture {
  // Swaps std::cout's buffer for the string stream's; stream is declared before saved, so it
  // exists before its buffer is handed over, and the destructor puts the old buffer back.
  StdoutCapture() : saved(std::cout.rdbuf(stream.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(saved); }
  std::string text() const { return stream.str(); }
  std::ostringstream stream;
  std::streambuf* saved;
};

// Ends a hung event loop with status 7; gone with its scope, so it never
// reaches a later test's loop.
struct LoopGuard {
  // 120000 ms is two minutes; exec() returning 7 instead of the expected status marks a hang.
  LoopGuard() {
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    timer.start(120000);
  }
  QTimer timer;
};

// Holds global::batch_mode on only for its lifetime, so a batch-mode test cannot leave it on for
// later tests.
struct BatchMode {
  BatchMode() { global::batch_mode = true; }
  ~BatchMode() { global::batch_mode = false; }
};

// Receives the addresses the window opens in the browser.
struct UrlRecorder : QObject {
  Q_OBJECT
 public slots:
  // The slot name matches the method name given to QDesktopServices::setUrlHandler, so opened
  // addresses are recorded instead of reaching a browser.
  void open(QUrl const& url) { opened << url.toString(); }

 public:
  QStringList opened;
};

// The window as start-up shows it, its widgets found by object name.
struct Shown {
  // Shows the window first, then looks each widget up by object name; a renamed widget would give
  // a null pointer here.
  Shown() {
    window.show();
    stack = window.findChild<QStackedWidget*>("stackedWidget");
    image_path = window.findChild<QLineEdit*>("imagePath");
    title = window.findChild<QLineEdit*>("panoramaTitle");
    description = window.findChild<QTextEdit*>("panoramaDescription");
    tags = window.findChild<QLineEdit*>("panoramaTags");
    is_private = window.findChild<QCheckBox*>("panoramaPrivate");
    username = window.findChild<QLineEdit*>("username");
    password = window.findChild<QLineEdit*>("password");
    upload = window.findChild<QPushButton*>("uploadButton");
    cancel = window.findChild<QPushButton*>("cancelButton");
    progress = window.findChild<QProgressBar*>("progressBar");
    status = window.findChild<QLabel*>("uploadStatusText");
  }
  // Closing in the destructor lets the window's close handling run before it is destroyed.
  ~Shown() { window.close(); }
  // The password is always secret, and the whole-upload test checks that this word never reaches
  // the log.
  void fill(std::string const& path, std::string const& user) {
    image_path->setText(QString::fromStdString(path));
    username->setText(QString::fromStdString(user));
    password->setText("secret");
  }
  // Waits until the upload's thread has ended and its reports have arrived.
  bool upload_ended() {
    // All three must hold, because the thread can stop before its queued reports switch the page
    // back and enable Upload.
    return QTest::qWaitFor(
        [&] {
          return !window.upload_thread().isRunning() && stack->currentIndex() == 0 &&
                 upload->isEnabled();
        },
        120000);
  }

  SimpleUploadWindow window;
  QStackedWidget* stack;
  QLineEdit* image_path;
  QLineEdit* title;
  QTextEdit* description;
  QLineEdit* tags;
  QCheckBox* is_private;
  QLineEdit* username;
  QLineEdit* password;
  QPushButton* upload;
  QPushButton* cancel;
  QProgressBar* progress;
  QLabel* status;
};

// Returns the first value of a query key in a recorded request, or an empty string when the key is
// absent.
std::string query(Json::Value const& request, const char* key) {
  Json::Value const& values = request["query"][key];
  return values.empty() ? std::string() : values[0].asString();
}

}  // namespace

class SimpleUploadWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<StandinServer> m_server;
  // Made anew in init() for each test; it holds the settings file and the JPEG.
  std::unique_ptr<velmora_test::TempDir> m_dir;
  std::string m_jpeg;
  UrlRecorder m_urls;

  StandinServer& server() { return *m_server; }
  // The part after @ chooses the host, so this sends the upload to the test server.
  std::string at_standin(std::string const& name) { return name + "@" + server().host(); }
  // An empty proc matches every request to the path; otherwise only those whose proc query value
  // equals it.
  std::vector<Json::Value> requests_to(std::string const& path, std::string const& proc = "") {
    std::vector<Json::Value> found;
    for (Json::Value const& r : server().requests())
      if (r["path"].asString() == path && (proc.empty() || query(r, "proc") == proc)) found.push_back(r);
    return found;
  }
  // Starts an upload whose tiles the server holds up, and waits until the
  // first tiles are on their way.
  bool start_slow_upload(Shown& s) {
    // The delay rule holds back tile requests, so the upload is still running when the test closes
    // or cancels it.
    server().add_rules(R"({"path": "/putTile.php", "delay": 1})");
    s.fill(m_jpeg, at_standin("alice"));
    s.upload->click();
    // Waiting for a tile request means the thread is surely running when the caller acts.
    return QTest::qWaitFor([&] { return !requests_to("/putTile.php").empty(); }, 120000);
  }
  // Starts an upload that start() refuses at once (a Photoshop RAW file
  // whose length cannot be RGB pixels) and returns the text of its box.
  QString refused_upload(Shown& s, std::string const& user) {
    // 301 bytes cannot split into 3-byte pixels (3*100 + 1), so the upload stops at once, yet the
    // host, user and proxy it took from the form stay readable in the thread.
    s.fill(m_dir->write("pano.raw", std::string(301, 'r')), user);
    Boxes boxes;
    s.upload->click();
    // Any other count of boxes comes back as a list of their titles, which the caller's check then
    // reports.
    if (boxes.seen.size() != 1) return "(boxes: " + boxes.titles().join(", ") + ")";
    return boxes.seen[0].text;
  }

 private slots:
  void initTestCase() {
    // libcurl is set up once before anything uses it, and cleaned up last in cleanupTestCase.
    curl_global_init(CURL_GLOBAL_ALL);
    m_server = std::make_unique<StandinServer>();
    // Sends http and https addresses opened through QDesktopServices to m_urls' open slot.
    QDesktopServices::setUrlHandler("https", &m_urls, "open");
    QDesktopServices::setUrlHandler("http", &m_urls, "open");
  }
  void init() {
    // Each test starts from a reset server, so request counts such as requests().empty() cover
    // only that test.
    server().reset();
    m_dir = std::make_unique<velmora_test::TempDir>();
    create_settings(QString::fromStdString(*m_dir / "settings.ini"));
    // Update checks go to the test server, so check_version reaches the rules a test adds.
    VersionThread::s_prefix = server().url("");
    m_jpeg = *m_dir / "alps.jpg";
    velmora_test::write_gradient_jpeg(m_jpeg, 600, 300);
    // The abort tests set the global exception state and check it, so it is cleared before each
    // test.
    global::threw_exception = false;
    global::exception.reset();
    m_urls.opened.clear();
  }
  void cleanupTestCase() {
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
    m_server.reset();
    curl_global_cleanup();
  }

  void form_after_set_up() {
    Shown s;
    QCOMPARE(s.stack->currentIndex(), 0);
    QVERIFY(!s.window.windowIcon().isNull());
    // The icon must offer a real 128x128 pixmap, not just be non-null.
    QCOMPARE(s.window.windowIcon().pixmap(QSize(128, 128)).size(), QSize(128, 128));
    for (QLineEdit* field : {s.image_path, s.title, s.tags, s.username, s.password})
      QVERIFY2(field->text().isEmpty(), qPrintable(field->objectName()));
    QVERIFY(s.description->toPlainText().isEmpty());
    QVERIFY(!s.is_private->isChecked());
    QCOMPARE(s.progress->value(), 0);
    QCOMPARE(s.window.findChild<QGroupBox*>("accountGroupBox")->title(),
             QString("3. Enter account information for share.velmora.org"));
    QCOMPARE(s.window.findChild<QLabel*>("usernameLabel")->text(), QString("Username at share.velmora.org:"));
    QCOMPARE(s.window.findChild<QLabel*>("passwordLabel")->text(), QString("Password at share.velmora.org:"));
    QCOMPARE(s.window.findChild<QGroupBox*>("uploadGroupBox")->title(),
             QString("4.  Upload Panorama to share.velmora.org"));

    // The menus: exactly File and Help, no shortcuts.
    QStringList menus;
    for (QAction* action : s.window.menuBar()->actions()) menus << action->text();
    QCOMPARE(menus, QStringList({"File", "Help"}));
    auto entries = [&](const char* name) {
      QStringList texts;
      for (QAction* action : s.window.findChild<QMenu*>(name)->actions()) {
        texts << (action->isSeparator() ? QString("-") : action->text());
        // The marker makes any shortcut fail the comparison below.
        if (!action->shortcut().isEmpty()) texts << "shortcut!";
      }
      return texts;
    };
    QCOMPARE(entries("menuFile"), QStringList({"Preferences...", "-", "Exit"}));
    QCOMPARE(entries("menuHelp"), QStringList({"Upload Help", "-", "About", "Check for Updates..."}));

    // The tab order, among the widgets it names.
    const QStringList order = {"imagePath", "browseImagePathButton", "panoramaTitle", "panoramaDescription",
                               "panoramaTags", "panoramaPrivate", "username", "password",
                               "uploadButton", "cancelButton"};
    QStringList chain;
    QWidget* widget = s.image_path;
    // Walks the focus chain once round, keeping only the named widgets, so other widgets in
    // between don't matter.
    do {
      if (order.contains(widget->objectName())) chain << widget->objectName();
      widget = widget->nextInFocusChain();
    } while (widget != s.image_path);
    QCOMPARE(chain, order);

    // The description: Tab leaves it, pasted markup arrives as plain text.
    QTest::keyClick(s.description, Qt::Key_Tab);
    // Tab must move focus on rather than insert a tab character, so the text stays empty.
    QVERIFY(s.description->toPlainText().isEmpty());
    // The clipboard takes ownership of the QMimeData.
    auto* mime = new QMimeData;
    mime->setHtml("<b>bold</b> <img src=\"x.png\">text");
    mime->setText("bold text");
    QApplication::clipboard()->setMimeData(mime);
    s.description->paste();
    QCOMPARE(s.description->toPlainText(), QString("bold text"));
    QVERIFY(!s.description->toHtml().contains("font-weight:700"));
    QVERIFY(!s.description->toHtml().contains("<img"));

    QCOMPARE(s.password->echoMode(), QLineEdit::Password);
  }

  void incomplete_form_refused_in_one_box() {
    // Both modes show one box here, with each missing field on its own line.
    for (bool batch : {false, true}) {
      // The BatchMode, when made, is built before Shown and Boxes and destroyed after them, so the
      // flag is off again before the next pass.
      std::unique_ptr<BatchMode> mode(batch ? new BatchMode : nullptr);
      Shown s;
      Boxes boxes;
      s.upload->click();
      QCOMPARE(boxes.seen.size(), size_t(1));
      QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
      QCOMPARE(boxes.seen[0].title, QString("Upload cannot start"));
      QCOMPARE(boxes.seen[0].text, QString("Must select an image to upload\nMust provide a username"));
      s.username->setText("alice");
      s.upload->click();
      QCOMPARE(boxes.seen.back().text, QString("Must select an image to upload"));
      s.username->clear();
      s.image_path->setText(QString::fromStdString(m_jpeg));
      s.upload->click();
      QCOMPARE(boxes.seen.back().text, QString("Must provide a username"));
      QCOMPARE(s.stack->currentIndex(), 0);
      QVERIFY(!s.window.upload_thread().isRunning());
      QVERIFY(!global::threw_exception);
    }
    // No request reached the server in either mode.
    QVERIFY(server().requests().empty());
  }

  void whole_upload_to_the_standin() {
    Shown s;
    s.fill(m_jpeg, at_standin("alice"));
    // A non-ASCII title checks that the name reaches create_velmora unchanged.
    s.title->setText("Alps été");
    s.description->setPlainText("Line one\nline two");
    s.tags->setText("alps snow");
    s.is_private->setChecked(true);
    LogCapture log;
    StdoutCapture out;
    Boxes boxes;
    s.upload->click();
    // The second page shows at once on click, and the window title gains the file name for the
    // length of the upload.
    QCOMPARE(s.stack->currentIndex(), 1);
    QCOMPARE(s.window.windowTitle(), QString("Velmora Upload 1.3.0026: alps.jpg"));
    QVERIFY(s.upload_ended());

    const std::string address = "http://" + server().host() + "/viewVelmora.php?id=1001";
    // Only these two lines reach standard output.
    QCOMPARE(out.text(), "Uploaded to\n" + address + "\n");
    QCOMPARE(boxes.titles(), QStringList({"Upload finished"}));
    QCOMPARE(boxes.seen[0].text,
             QString::fromStdString("Completed upload to " + server().host() + "<br>\nPlease browse to <a href=\"" +
                                    address + "\">" + address + "</a> to view your velmora."));
    QCOMPARE(s.progress->value(), 100);

    // After success the picture fields are cleared for the next upload, while the account fields
    // and the private switch stay as they were.
    for (QLineEdit* field : {s.image_path, s.title, s.tags}) QVERIFY(field->text().isEmpty());
    QVERIFY(s.description->toPlainText().isEmpty());
    QCOMPARE(s.username->text(), QString::fromStdString(at_standin("alice")));
    QCOMPARE(s.password->text(), QString("secret"));
    QVERIFY(s.is_private->isChecked());
    QCOMPARE(s.window.windowTitle(), QString("Velmora Upload 1.3.0026"));

    const auto logins = requests_to("/rpc.php", "login");
    QCOMPARE(logins.size(), size_t(1));
    // The username sent is only the part before @.
    QCOMPARE(query(logins[0], "username"), std::string("alice"));
    QCOMPARE(logins[0]["fields"]["password"].asString(), std::string("secret"));
    const auto created = requests_to("/rpc.php", "create_velmora");
    QCOMPARE(created.size(), size_t(1));
    QCOMPARE(created[0]["fields"]["name"].asString(), std::string("Alps été"));
    QCOMPARE(created[0]["fields"]["description"].asString(), std::string("Line one\nline two"));
    QCOMPARE(created[0]["fields"]["is_private"].asString(), std::string("true"));
    const auto tagged = requests_to("/rpc.php", "tag_velmora");
    QCOMPARE(tagged.size(), size_t(1));
    QCOMPARE(tagged[0]["fields"]["tags"].asString(), std::string("alps snow"));
    QCOMPARE(requests_to("/rpc.php", "mark_velmora_finished").size(), size_t(1));
    QVERIFY(log.text().find("Using username: alice and server: " + server().host() + " from " +
                            at_standin("alice")) != std::string::npos);
    // The password goes in the login request but never into the log.
    QVERIFY(log.text().find("secret") == std::string::npos);
  }

  void batch_upload_quits_with_status_0() {
    BatchMode batch;
    Shown s;
    s.fill(m_jpeg, at_standin("alice"));
    LogCapture log;
    StdoutCapture out;
    Boxes boxes;
    // The click is queued until exec() runs, so the upload happens inside the application's own
    // loop, which batch mode quits.
    QTimer::singleShot(0, &s.window, &SimpleUploadWindow::on_uploadButton_clicked);
    LoopGuard guard;
    // Status 0 comes from the window quitting after a successful batch upload.
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!s.window.isVisible());
    QVERIFY(boxes.seen.empty());
    QCOMPARE(out.text(), "Uploaded to\nhttp://" + server().host() + "/viewVelmora.php?id=1001\n");
    QVERIFY(log.text().find("Automatically quitting after upload") != std::string::npos);
  }

  void refused_login_aborts() {
    // The server answers login with ERROR, which the window reports as a wrong username or
    // password.
    server().add_rules(R"({"path": "/rpc.php", "proc": "login", "body": "ERROR"})");
    {
      Shown s;
      s.fill(m_jpeg, at_standin("alice"));
      Boxes boxes;
      s.upload->click();
      QVERIFY(QTest::qWaitFor([&] { return !boxes.seen.empty(); }, 120000));
      QVERIFY(s.upload_ended());
      QCOMPARE(boxes.seen.size(), size_t(1));
      QCOMPARE(boxes.seen[0].title, QString("Upload aborted"));
      // The abort box uses plain text, so the message is not read as markup.
      QCOMPARE(boxes.seen[0].format, Qt::PlainText);
      QVERIFY2(boxes.seen[0].text.startsWith("Upload aborted: Username or password incorrect."),
               qPrintable(boxes.seen[0].text));
      QCOMPARE(s.stack->currentIndex(), 0);
      // The form keeps its contents and the title the aborted upload's.
      QCOMPARE(s.image_path->text(), QString::fromStdString(m_jpeg));
      QCOMPARE(s.window.windowTitle(), QString("Velmora Upload 1.3.0026: alps.jpg"));
    }
    BatchMode batch;
    Shown s;
    s.fill(m_jpeg, at_standin("alice"));
    LogCapture log;
    Boxes boxes;
    QTimer::singleShot(0, &s.window, &SimpleUploadWindow::on_uploadButton_clicked);
    LoopGuard guard;
    // In batch mode the abort ends the loop with status 1, and the box's title and text go to the
    // log instead of being shown.
    QCOMPARE(QApplication::exec(), 1);
    QVERIFY(boxes.seen.empty());
    QVERIFY(log.text().find("**** BATCH-MODE DIALOG ****") != std::string::npos);
    QVERIFY(log.text().find("Title: Upload aborted\nMessage: Upload aborted: Username or password incorrect.") !=
            std::string::npos);
    QVERIFY(global::threw_exception);
    QCOMPARE(s.stack->currentIndex(), 0);
  }

  void exception_ends_the_loop_with_status_1_and_no_box() {
    Shown s;
    Boxes boxes;
    // The text exception is a special abort: it stores a global exception and ends the loop with 1
    // instead of showing a box.
    QTimer::singleShot(0, [&] { emit s.window.upload_thread().aborted("exception"); });
    LoopGuard guard;
    QCOMPARE(QApplication::exec(), 1);
    QVERIFY(boxes.seen.empty());
    QVERIFY(global::threw_exception);
    QVERIFY(global::exception);
    // The stored exception carries this fixed message.
    QCOMPARE(std::string(global::exception->what()), std::string("Upload thread exception"));
  }

  void finished_after_aborted_shows_nothing() {
    Shown s;
    s.fill(m_jpeg, "alice");
    Boxes boxes;
    LogCapture log;  // the log writes to standard output
    StdoutCapture out;
    // Emitted directly with no upload running; an empty text gives the bare Upload aborted
    // message.
    emit s.window.upload_thread().aborted("");
    QCOMPARE(boxes.titles(), QStringList({"Upload aborted"}));
    QCOMPARE(boxes.seen[0].text, QString("Upload aborted"));
    // A finished() after an abort is ignored: no second box, no address printed and no cleared
    // form.
    emit s.window.upload_thread().finished();
    QCOMPARE(boxes.seen.size(), size_t(1));
    QVERIFY(out.text().empty());
    QCOMPARE(s.image_path->text(), QString::fromStdString(m_jpeg));
  }

  void server_proxy_and_name_of_an_upload() {
    struct Case {
      std::string field, username, server;
    };
    // The part before the first @ is the user and the part up to any further @ is the host; an
    // empty host stays empty, and no @ uses the default server.
    const Case cases[] = {
        {"bob@pano.example", "bob", "pano.example"},
        {"bob@pano.example@other.example", "bob", "pano.example"},
        {"bob@", "bob", ""},
        {"bob", "bob", "share.velmora.org"},
    };
    Shown s;
    for (Case const& c : cases) {
      // Each upload stops at once, so the parsed values can be read from the thread while it is
      // not running.
      const QString text = refused_upload(s, c.field);
      QVERIFY2(text.startsWith("Upload aborted: ") && text.contains("has an invalid length"), qPrintable(text));
      QCOMPARE(s.window.upload_thread().m_username, c.username);
      QCOMPARE(s.window.server(), c.server);
      QCOMPARE(s.window.upload_thread().m_host, c.server);
      QCOMPARE(s.stack->currentIndex(), 0);
      QVERIFY(!s.window.upload_thread().isRunning());
    }
    // "--server": the form names it and uploads without "@" go there.
    s.window.set_server("pano.example:8080");
    // set_server changes the form's texts and the host for users typed without @; an @ in the
    // field still chooses the host.
    QCOMPARE(s.window.findChild<QGroupBox*>("uploadGroupBox")->title(),
             QString("4.  Upload Panorama to pano.example:8080"));
    QCOMPARE(s.window.findChild<QLabel*>("usernameLabel")->text(), QString("Username at pano.example:8080:"));
    refused_upload(s, "bob@other.example");
    QCOMPARE(s.window.upload_thread().m_host, std::string("other.example"));
    refused_upload(s, "bob");
    QCOMPARE(s.window.upload_thread().m_host, std::string("pano.example:8080"));

    // The proxy: off gives port 80 whatever is stored, on without a port 0.
    g_settings->setValue("proxyAddress", "proxy.example");
    g_settings->setValue("proxyPort", "3128");
    // useProxy is not set yet, so the stored address and port are ignored.
    refused_upload(s, "bob");
    QCOMPARE(s.window.upload_thread().m_proxy_server, std::string());
    QCOMPARE(s.window.upload_thread().m_proxy_port, 80);
    // 2 is a non-zero value, which switches the proxy on.
    g_settings->setValue("useProxy", 2);
    refused_upload(s, "bob");
    QCOMPARE(s.window.upload_thread().m_proxy_server, std::string("proxy.example"));
    QCOMPARE(s.window.upload_thread().m_proxy_port, 3128);
    // With the proxy on and no port stored, the port is 0, not the 80 used when it is off.
    g_settings->remove("proxyPort");
    refused_upload(s, "bob");
    QCOMPARE(s.window.upload_thread().m_proxy_port, 0);

    // The record: an empty title is an empty name; texts as typed.
    s.title->clear();
    // Tags are passed on as typed, spaces and commas included, with no trimming.
    s.tags->setText("  a,b ");
    refused_upload(s, "bob");
    QCOMPARE(s.window.upload_thread().m_panorama->m_name, std::string());
    QCOMPARE(s.window.upload_thread().m_panorama->m_tags, std::string("  a,b "));
    // The private box was never checked in this window, so the record is not private.
    QVERIFY(!s.window.upload_thread().m_panorama->m_is_private);
  }

  void closing_during_an_upload_aborts_and_waits() {
    Shown s;
    Boxes boxes;
    QVERIFY(start_slow_upload(s));
    // close() has already aborted the upload and waited for its thread when it returns.
    QVERIFY(s.window.close());
    QVERIFY(!s.window.upload_thread().isRunning());
    QVERIFY(!s.window.isVisible());
    // The pause lets any late queued reports arrive; none may show a box or finish the upload on
    // the server.
    QTest::qWait(100);
    QVERIFY(boxes.seen.empty());
    QVERIFY(requests_to("/rpc.php", "mark_velmora_finished").empty());
  }

  void cancel_keeps_upload_disabled_until_the_thread_ends() {
    Shown s;
    Boxes boxes;
    QVERIFY(start_slow_upload(s));
    // Cancel goes back to the form at once but keeps Upload disabled until the thread has stopped,
    // so no second upload can start over it.
    s.cancel->click();
    QCOMPARE(s.stack->currentIndex(), 0);
    QVERIFY(!s.upload->isEnabled());
    QVERIFY(s.upload_ended());
    QCOMPARE(boxes.titles(), QStringList({"Upload aborted"}));
    QCOMPARE(boxes.seen[0].text, QString("Upload aborted"));
  }

  void image_chooser_and_browse_folder() {
    Shown s;
    // With no earlier choice, the browse folder is the pictures folder.
    QCOMPARE(s.window.getBrowseDir(), QString::fromStdString(get_pictures_folder()));
    QStringList asked;
    QString answer = "/data/shots/big pano.tif";
    // The chooser is replaced so the test answers the dialog itself and records the caption,
    // folder and filter it was given.
    s.window.setFileChooser([&](QWidget*, QString const& caption, QString const& folder, QString const& filter) {
      asked << caption << folder << filter;
      return answer;
    });
    s.window.findChild<QPushButton*>("browseImagePathButton")->click();
    QCOMPARE(asked, QStringList({"Please select an already stitched image", QString::fromStdString(get_pictures_folder()),
                                 "Stitched image (*.img *.jpeg *.jpg *.kro *.lbl *.pds *.png *.psb *.psd *.raw "
                                 "*.tif *.tiff)"}));
    QCOMPARE(s.image_path->text(), answer);
    // The browse folder becomes the chosen file's folder.
    QCOMPARE(s.window.getBrowseDir(), QString("/data/shots"));
    // An empty answer is a cancel: the path and the browse folder stay.
    answer.clear();
    s.window.findChild<QPushButton*>("browseImagePathButton")->click();
    QCOMPARE(s.image_path->text(), QString("/data/shots/big pano.tif"));
    QCOMPARE(s.window.getBrowseDir(), QString("/data/shots"));
  }

  void status_messages_are_escaped() {
    Shown s;
    // Markup in a status message is escaped, the newline becomes <br> and the address becomes a
    // link, with & escaped inside the href too.
    emit s.window.upload_thread().thread_send_message("<img src=x>\nsee https://a.example/p?x=1&y=2");
    QCOMPARE(s.status->text(), QString("&lt;img src=x&gt;<br>see <a href=\"https://a.example/p?x=1&amp;y=2\">"
                                       "https://a.example/p?x=1&amp;y=2</a>"));
  }

  void help_about_and_update_boxes() {
    Shown s;
    auto* help = s.window.findChild<QAction*>("actionUploader_Help");
    help->trigger();
    // The help address is the help site plus uploader/<version>/help.html, opened through
    // QDesktopServices.
    QCOMPARE(m_urls.opened, QStringList({"https://share.velmora.org/uploader/1.3.0026/help.html"}));

    // A handler that cannot take the address: the box with the link.
    g_settings->setValue("helpSite", "https://help.example/");
    // A handler slot that does not exist makes opening fail, which brings up the box with the link
    // instead.
    QDesktopServices::setUrlHandler("https", &m_urls, "no_such_slot");
    Boxes boxes;
    help->trigger();
    QDesktopServices::setUrlHandler("https", &m_urls, "open");
    // The stored site's trailing slash is not doubled: help.example/ plus uploader/... gives one
    // slash.
    const QString address = "https://help.example/uploader/1.3.0026/help.html";
    QCOMPARE(boxes.titles(), QStringList({"Unable to open help"}));
    QCOMPARE(boxes.seen[0].text, "Oops.  We were unable to automatically open the help URL.  Please open <a href=\"" +
                                     address + "\">" + address + "</a> in your browser.");

    s.window.findChild<QAction*>("actionAbout")->trigger();
    // About is the third way of showing a box here, after the help failure and before the update
    // message.
    QCOMPARE(boxes.seen.back().title, QString("Velmora Upload"));
    QVERIFY(boxes.seen.back().text.startsWith("Velmora Upload<br>\nVersion 1.3.0026<br>\n"));

    // An update message, markup and all, shown escaped in its own box.
    Json::Value rule;
    // The rule makes the server answer the version check with this JSON message.
    rule["path"] = "/version_messages/";
    rule["body"] = "{\"message\": \"<b>New</b> at https://x.example/a?b=1&c=2\"}";
    server().add_rules(Json::FastWriter().write(rule));
    s.window.check_version();
    // The check runs in the background, so the test waits for the third box: help failure, About,
    // then the update.
    QVERIFY(QTest::qWaitFor([&] { return boxes.seen.size() == 3; }, 60000));
    QCOMPARE(boxes.seen.back().title, QString("Velmora Upload Update"));
    QCOMPARE(boxes.seen.back().text, QString("&lt;b&gt;New&lt;/b&gt; at <a href=\"https://x.example/a?b=1&amp;c=2\">"
                                             "https://x.example/a?b=1&amp;c=2</a>"));
    // No check at all with the switch off.
    g_settings->setValue("checkForUpdates", false);
    // Counting before and after shows that with checkForUpdates false no request is sent at all.
    const auto before = server().requests().size();
    s.window.check_version();
    QTest::qWait(200);
    QCOMPARE(server().requests().size(), before);
  }
};

QTEST_MAIN(SimpleUploadWindowTest)
#include "SimpleUploadWindow_qtest.moc"
