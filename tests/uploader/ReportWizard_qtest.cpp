// Tests of the problem-report wizard on the offscreen platform, with projects
// made here and the stand-in report server: the pages and their buttons, the
// stitcher's name in the texts, opening a project through the chooser, the
// checks before the details page, the log moved off the file being sent, the
// fields' checks, a whole report, the server's aborts, Cancel and Esc during
// the upload.
#include "uploader/ReportWizard.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>

#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "StandinServer.h"
#include "common/LogFile.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/MessageBoxes.h"
#include "uploader/Settings.h"
#include "velmora-common/VelmoraStitcher.h"

using velmora_test::StandinServer;
using Boxes = velmora_test::MessageBoxes;
namespace fs = std::filesystem;

namespace {

// A stitched project on disk, `pictures` pictures in a grid of two rows,
// loaded into a stitcher by load().
struct Project {
  // Each picture gets a different length (100 + i bytes of 'p'), so no two files are alike. The
  // log is written under project.data; removing log_path is what makes the wizard report a missing
  // log.
  explicit Project(int pictures = 4) {
    for (int i = 0; i < pictures; ++i)
      picture_paths.push_back(dir.write("pic" + std::to_string(i) + ".jpg", std::string(100 + i, 'p')));
    velmora_file = dir.write("project.velmora", "<VelmoraStitcher/>\n");
    fs::create_directories(dir / "project.data");
    log_path = dir.write("project.data/velmora.log", "the log of the stitch\n");
  }
  // The image list is cleared first, so loading the same project again, as the opener callbacks
  // below may, leaves one entry per picture and not duplicates. m_logfile is only a file name; the
  // checks find it under the project's data folder.
  void load(VelmoraStitcher& stitcher) const {
    stitcher.m_image_layout.m_images.clear();
    for (std::string const& path : picture_paths)
      stitcher.m_image_layout.m_images.push_back(std::make_shared<VelmoraStitcherImage>(path));
    stitcher.m_image_layout.m_major_size = 2;
    stitcher.m_image_layout.update_layout();
    stitcher.m_velmora_filename = velmora_file;
    stitcher.m_logfile = "velmora.log";
    stitcher.m_stitcher_platform = "Linux";
    stitcher.m_stitcher_version = "1.3.0026";
  }
  velmora_test::TempDir dir;
  std::vector<std::string> picture_paths;
  std::string velmora_file;
  std::string log_path;
};

// The wizard as the stitcher window opens it, its widgets by object name.
struct Shown {
  // An empty opener makes the wizard fall back to asking its parent window, which is nullptr here.
  // The retry pause is shortened before open() so that server errors do not stretch the waits in
  // the upload tests.
  explicit Shown(ReportWizard::ProjectOpener opener = {})
      : stitcher(std::make_shared<VelmoraStitcher>()),
        wizard(std::make_unique<ReportWizard>(nullptr, stitcher, std::move(opener))) {
    wizard->upload_thread().set_retry_pause(0.01);
    wizard->open();
    // findChild returns nullptr for an unknown object name, so a widget renamed in the form makes
    // these tests crash rather than fail cleanly.
    title = child<QLabel>("titleLabel");
    step = child<QLabel>("stepLabel");
    next = child<QPushButton>("nextButton");
    previous = child<QPushButton>("previousButton");
    cancel = child<QPushButton>("cancelButton");
    progress = child<QProgressBar>("overallProgress");
  }
  template <class T>
  T* child(const char* name) const {
    return wizard->findChild<T*>(name);
  }
  // Joining title and step lets one comparison check both, for example "Welcome/Step 1" or "Bug
  // details/Step 2".
  QString header() const { return title->text() + "/" + step->text(); }
  // QRadioButton is auto-exclusive by default, so checking one unchecks its siblings; there is no
  // need to clear the default "stitchUglyRadio".
  void choose(const char* radio) { child<QRadioButton>(radio)->setChecked(true); }
  void fill(QString const& nickname, QString const& description, QString const& user, QString const& password) {
    child<QLineEdit>("nameEdit")->setText(nickname);
    child<QPlainTextEdit>("descriptionEdit")->setPlainText(description);
    child<QLineEdit>("usernameEdit")->setText(user);
    child<QLineEdit>("passwordEdit")->setText(password);
  }
  // From page 0 to the details page of an opened project.
  bool to_details(Project const& project) {
    project.load(*stitcher);
    next->click();
    return wizard->page() == ReportWizard::stitcher_details_page;
  }
  // From page 0 to the upload of a report with these fields.
  bool start_report(Project const& project, QString const& password = "pw") {
    if (!to_details(project)) return false;
    fill("Garage", "Sky doubled", "alice", password);
    next->click();
    return wizard->page() == ReportWizard::upload_page;
  }
  // QDialog::result() starts at 0, which equals QDialog::Rejected. Without the visibility check, a
  // wizard that is still open would pass as closed with Rejected.
  bool closed_with(QDialog::DialogCode code) const { return !wizard->isVisible() && wizard->result() == code; }

  // Members are initialised in declaration order. stitcher must stay above wizard, or the
  // constructor would hand the wizard an empty pointer.
  std::shared_ptr<VelmoraStitcher> stitcher;
  std::unique_ptr<ReportWizard> wizard;
  QLabel* title;
  QLabel* step;
  QPushButton* next;
  QPushButton* previous;
  QPushButton* cancel;
  QProgressBar* progress;
};

// A stitcher window as far as the wizard sees it: it opens projects.
class ProjectWindow : public QWidget {
  Q_OBJECT

 public:
  // The window holds m_project by reference, so the Project must outlive it. Q_INVOKABLE registers
  // open_velmora with Qt's meta-object system, so code holding only a QWidget pointer can call it
  // by name.
  ProjectWindow(Project const& project, std::shared_ptr<VelmoraStitcher> stitcher)
      : m_project(project), m_stitcher(std::move(stitcher)) {}
  Q_INVOKABLE bool open_velmora(QString const& path, bool show_finished) {
    // "|finished" is appended when show_finished is set, so the test can check the flag the wizard
    // passed. Any other path returns false, as a failed open would.
    calls << path + (show_finished ? "|finished" : "");
    if (path.toStdString() != m_project.velmora_file) return false;
    m_project.load(*m_stitcher);
    return true;
  }
  QStringList calls;

 private:
  Project const& m_project;
  std::shared_ptr<VelmoraStitcher> m_stitcher;
};

// rfind(prefix, 0) == 0 is a starts-with test. "/beta/farm/login" gives "login". A path without
// the prefix is returned whole, so it never equals a bare step name.
std::string step_of(Json::Value const& request) {
  const std::string path = request["path"].asString();
  const std::string prefix = "/beta/farm/";
  return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

}  // namespace

// One StandinServer serves the whole run; init() resets it before each test, and settings() writes
// a fresh settings file pointing at it.
class ReportWizardTest : public QObject {
  Q_OBJECT

  std::unique_ptr<StandinServer> m_server;
  std::unique_ptr<velmora_test::TempDir> m_dir;

  StandinServer& server() { return *m_server; }
  // Keeps the server's recorded order, so logins[0] is the first login request.
  std::vector<Json::Value> requests_to(std::string const& step) {
    std::vector<Json::Value> found;
    for (Json::Value const& request : server().requests())
      if (step_of(request) == step) found.push_back(request);
    return found;
  }
  // A new TempDir replaces the old one on each call. The extra lines go into the same [General]
  // section. Only wizards created after the call see the new values; tests rely on this when they
  // switch settings mid-way.
  void settings(std::string const& extra = "") {
    m_dir = std::make_unique<velmora_test::TempDir>();
    create_settings(QString::fromStdString(
        m_dir->write("settings.ini", "[General]\nreportServer=" + server().url("/") + "\n" + extra)));
  }

 private slots:
  // curl's global init runs once, before the server or any upload thread can use curl.
  void initTestCase() {
    curl_global_init(CURL_GLOBAL_ALL);
    m_server = std::make_unique<StandinServer>(std::vector<std::string>{"--require-login"});
  }
  // Resetting before every test keeps requests_to and requests() counting only this test's
  // traffic. For example, the empty check in fields_are_checked_before_the_upload depends on it.
  void init() {
    server().reset();
    settings();
  }
  // The server is released before curl_global_cleanup, so nothing uses curl after cleanup.
  void cleanupTestCase() {
    m_server.reset();
    curl_global_cleanup();
  }

  // Each label in patched must carry the configured stitcher name and never the StitcherX
  // placeholder. The first block uses the default settings, and the second sets stitcherSname and
  // the service and support entries.
  void welcome_page_and_the_stitcher_name() {
    const QString patched[] = {"intro", "emailUs", "finishedLabel", "older"};
    {
      Shown s;
      QCOMPARE(s.wizard->windowTitle(), QString("Report a Bug"));
      QCOMPARE(s.header(), QString("Welcome/Step 1"));
      QVERIFY(!s.previous->isEnabled());
      QVERIFY(s.next->isEnabled());
      QCOMPARE(s.next->text(), QString("Next"));
      QVERIFY(s.next->isDefault());
      QVERIFY(s.child<QRadioButton>("stitchUglyRadio")->isChecked());
      for (QString const& name : patched) {
        const QString text = s.child<QLabel>(qPrintable(name))->text();
        QVERIFY2(text.contains("Velmora Stitch") && !text.contains("StitcherX"), qPrintable(text));
      }
      QCOMPARE(s.child<QLineEdit>("passwordEdit")->echoMode(), QLineEdit::Password);
      QCOMPARE(s.child<QGroupBox>("credentialsBox")->title(), QString("Login Information at Velmora Share"));
      for (const char* name : {"emailUs", "label_6", "label_7"})
        QVERIFY(s.child<QLabel>(name)->text().contains(
            "<a href=\"https://share.velmora.org/support\">https://share.velmora.org/support</a>"));
    }
    settings("stitcherSname=Pano\nserviceSiteName=Pano Share\nsupportPage=https://help.example/tickets?a=1&b=2\n");
    Shown s;
    for (QString const& name : patched) {
      const QString text = s.child<QLabel>(qPrintable(name))->text();
      QVERIFY2(text.contains("Velmora Pano") && !text.contains("StitcherX"), qPrintable(text));
    }
    QVERIFY(s.child<QLabel>("older")->text().contains("newer version of Pano, such as this one"));
    QCOMPARE(s.child<QLabel>("label_9")->text(), QString("<small>We upload your input images in this case, also.</small>"));
    QVERIFY(!s.child<QLabel>("label_5")->text().contains("Pano"));
    QCOMPARE(s.child<QGroupBox>("credentialsBox")->title(), QString("Login Information at Pano Share"));
    QVERIFY(s.child<QLabel>("label_7")->text().contains(
        "<a href=\"https://help.example/tickets?a=1&amp;b=2\">https://help.example/tickets?a=1&amp;b=2</a>"));
    // Only an https address becomes the support link.
    settings("supportPage=javascript:alert(1)\n");
    QCOMPARE(ReportWizard::support_page(), std::string("https://share.velmora.org/support"));
  }

  // Both radios lead to the "Email Us" page, where Next reads Finished. Going back re-disables
  // Previous. Two clicks of Next then reach that page again and accept the dialog.
  void other_problems_point_to_the_support_page() {
    for (const char* radio : {"otherRadio", "couldntUploadRadio"}) {
      Shown s;
      s.choose(radio);
      s.next->click();
      QCOMPARE(s.header(), QString("Email Us/Step 2"));
      QCOMPARE(s.next->text(), QString("Finished"));
      QVERIFY(s.previous->isEnabled());
      s.previous->click();
      QCOMPARE(s.header(), QString("Welcome/Step 1"));
      QVERIFY(!s.previous->isEnabled());
      s.next->click();
      s.next->click();
      QVERIFY(s.closed_with(QDialog::Accepted));
    }
  }

  // The opener succeeds only for the project's own file. target is assigned after s is built
  // because the lambda captures it by reference, and the lambda only runs on a click.
  void no_project_asks_for_one() {
    Project project;
    QStringList chooser_calls, opened;
    QStringList answers;
    std::shared_ptr<VelmoraStitcher> target;
    Shown s([&](std::string const& path) {
      opened << QString::fromStdString(path);
      if (path != project.velmora_file) return false;
      project.load(*target);
      return true;
    });
    target = s.stitcher;
    // Answers are consumed in order. Once they run out the chooser returns an empty QString, which
    // the wizard treats as cancel. A parent other than the wizard is recorded as "|other parent".
    s.wizard->setFileChooser([&](QWidget* parent, QString const& caption, QString const& folder, QString const& filter) {
      chooser_calls << caption + "|" + folder + "|" + filter + (parent == s.wizard.get() ? "" : "|other parent");
      return answers.isEmpty() ? QString() : answers.takeFirst();
    });
    s.choose("stitchCrashedRadio");
    {
      Boxes boxes;
      // The first answer is refused by the opener, so the chooser is asked again. The expected
      // results are two chooser calls and both paths opened, but only one "Open Panorama" box.
      answers = {"/nowhere/broken.velmora", QString::fromStdString(project.velmora_file)};
      s.next->click();
      QCOMPARE(boxes.titles(), QStringList({"Open Panorama"}));
      QCOMPARE(boxes.seen[0].icon, QMessageBox::Information);
      QCOMPARE(boxes.seen[0].text, QString("No panorama is currently loaded to upload.  Please select the problem "
                                           "panorama to submit a bug report about."));
    }
    QCOMPARE(chooser_calls.size(), 2);
    QCOMPARE(chooser_calls[0], QString("Open Velmora||Velmora filename (*.velmora)"));
    QCOMPARE(opened, QStringList({"/nowhere/broken.velmora", QString::fromStdString(project.velmora_file)}));
    QCOMPARE(s.header(), QString("Bug details/Step 2"));
    QVERIFY(s.previous->isEnabled());

    // Without an opener the wizard asks its window.
    auto stitcher = std::make_shared<VelmoraStitcher>();
    ProjectWindow window(project, stitcher);
    // No opener is passed, so the open goes to the window. The recorded call shows that the wizard
    // asks for the finished view.
    ReportWizard asking(&window, stitcher);
    asking.setFileChooser([&](QWidget*, QString const&, QString const&, QString const&) {
      return QString::fromStdString(project.velmora_file);
    });
    asking.open();
    {
      Boxes boxes;
      asking.findChild<QPushButton*>("nextButton")->click();
    }
    QCOMPARE(window.calls, QStringList({QString::fromStdString(project.velmora_file) + "|finished"}));
    QCOMPARE(asking.page(), ReportWizard::stitcher_details_page);

    // Cancelling the chooser closes the wizard.
    Shown t;
    t.wizard->setFileChooser([](QWidget*, QString const&, QString const&, QString const&) { return QString(); });
    Boxes boxes;
    t.next->click();
    QCOMPARE(boxes.titles(), QStringList({"Open Panorama"}));
    QVERIFY(t.closed_with(QDialog::Rejected));
  }

  // Each block removes one thing and expects its own error page.
  void checks_before_the_details_page() {
    {
      // No recorded log: an old stitch, before any picture is looked at.
      Project project;
      fs::remove(project.picture_paths[0]);
      Shown s;
      project.load(*s.stitcher);
      s.stitcher->m_logfile.clear();
      LogCapture log;
      s.next->click();
      QCOMPARE(s.header(), QString("Old Stitch/Error"));
      QCOMPARE(s.next->text(), QString("Finished"));
      QVERIFY(!s.previous->isEnabled());
      QVERIFY(log.text().find("does not exist") == std::string::npos);
    }
    {
      // Two pictures are missing, but only the first is logged, so the check stops at the first
      // missing file.
      Project project;
      fs::remove(project.picture_paths[1]);
      fs::remove(project.picture_paths[3]);
      Shown s;
      project.load(*s.stitcher);
      LogCapture log;
      s.next->click();
      QCOMPARE(s.header(), QString("Missing Images/Error"));
      QVERIFY(log.text().find("ReportWizard::check_files_for_upload: Error: " + project.picture_paths[1] +
                              " does not exist, unable to upload") != std::string::npos);
      QVERIFY(log.text().find(project.picture_paths[3]) == std::string::npos);
      s.next->click();
      QVERIFY(s.closed_with(QDialog::Accepted));
    }
    {
      Project project;
      fs::remove(project.log_path);
      Shown s;
      project.load(*s.stitcher);
      LogCapture log;
      s.next->click();
      QCOMPARE(s.header(), QString("Missing log/Error"));
      QVERIFY(log.text().find("Error: " + project.log_path + " does not exist") != std::string::npos);
    }
  }

  // The log is redirected to the project's own log first. Reaching the details page must move
  // logging to a new file in the data directory named log<8 digits>-<6 digits>.txt. Later lines no
  // longer grow the old file, and the old file ends with the redirect notice.
  void log_being_written_moves_to_a_new_file() {
    Project project;
    QVERIFY(redirect_log(project.log_path));
    vw::vw_out(vw::InfoMessage, "console") << "a line of the stitch" << std::endl;
    Shown s;
    QVERIFY(s.to_details(project));
    const std::string now = current_log();
    QCOMPARE(fs::path(now).parent_path().string(), s.stitcher->data_directory());
    QVERIFY(QRegularExpression("^log\\d{8}-\\d{6}\\.txt$").match(QString::fromStdString(fs::path(now).filename().string())).hasMatch());
    const auto size = fs::file_size(project.log_path);
    vw::vw_out(vw::InfoMessage, "console") << "a line after the move" << std::endl;
    vw::flush_log();
    QCOMPARE(fs::file_size(project.log_path), size);
    std::string old_text;
    {
      std::ifstream in(project.log_path);
      old_text.assign(std::istreambuf_iterator<char>(in), {});
    }
    QVERIFY(old_text.find("a line of the stitch") != std::string::npos);
    QVERIFY(old_text.find("Redirecting log to: " + now) != std::string::npos);
    // The output stream is restored to std::cout so that later tests do not write into this
    // project's log.
    vw::set_output_stream(std::cout);
  }

  // Whitespace-only text counts as empty. Each case blanks one field and expects its message,
  // while the page stays on the details page. At the end no upload thread has started and the
  // server has seen no request.
  void fields_are_checked_before_the_upload() {
    Project project;
    Shown s;
    QVERIFY(s.to_details(project));
    struct Case {
      QString nickname, description, user, password, box;
    };
    const QString details = "Must supply a description and nickname before uploading.";
    const QString login = "Must supply a username and password for Velmora Share before uploading";
    const Case cases[] = {
        {"   ", "Sky doubled", "alice", "pw", details},
        {"Garage", " \n\t", "alice", "pw", details},
        {"Garage", "Sky doubled", "", "pw", login},
        {"Garage", "Sky doubled", "alice", "  ", login},
    };
    for (Case const& c : cases) {
      s.fill(c.nickname, c.description, c.user, c.password);
      Boxes boxes;
      s.next->click();
      QCOMPARE(boxes.seen.size(), size_t(1));
      QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
      QCOMPARE(boxes.seen[0].title, QString("Missing Field"));
      QCOMPARE(boxes.seen[0].text, c.box);
      QCOMPARE(s.wizard->page(), ReportWizard::stitcher_details_page);
    }
    QVERIFY(!s.wizard->upload_thread().isRunning());
    QVERIFY(server().requests().empty());
  }

  // The progress bar is set to 40 and the recorded values are cleared, so a first value of 0
  // proves the upload resets the bar. The nickname and description are sent untrimmed: leading and
  // trailing spaces and the inner newline reach the server as typed. One upload_image request is
  // expected per picture, and exactly two upload_file requests.
  void whole_report_reaches_the_standin() {
    Project project;
    Shown s;
    QVERIFY(s.to_details(project));
    std::vector<int> values;
    QObject::connect(s.progress, &QProgressBar::valueChanged, [&](int v) { values.push_back(v); });
    s.progress->setValue(40);  // left over from an earlier run
    values.clear();
    s.fill(" Garage crash ", "Sky doubled\nnear the roof ", "alice", "pa55 word");
    s.next->click();
    QCOMPARE(s.header(), QString("Upload/Step 3"));
    QVERIFY(!s.next->isEnabled());
    QVERIFY(!s.previous->isEnabled());
    QVERIFY(QTest::qWaitFor([&] { return s.wizard->page() != ReportWizard::upload_page; }, 120000));
    QCOMPARE(s.header(), QString("Finished/Step 4"));
    QVERIFY(!values.empty());
    QCOMPARE(values.front(), 0);
    QCOMPARE(values.back(), 100);

    const auto logins = requests_to("login");
    QCOMPARE(logins.size(), size_t(1));
    QCOMPARE(logins[0]["fields"]["username"].asString(), std::string("alice"));
    QCOMPARE(logins[0]["fields"]["password"].asString(), std::string("pa55 word"));
    const auto sets = requests_to("create_image_set");
    QCOMPARE(sets.size(), size_t(1));
    QCOMPARE(sets[0]["fields"]["name"].asString(), std::string(" Garage crash "));
    QCOMPARE(requests_to("upload_image").size(), project.picture_paths.size());
    const auto templates = requests_to("create_job_template");
    QCOMPARE(templates.size(), size_t(1));
    QCOMPARE(templates[0]["fields"]["description"].asString(), std::string("Sky doubled\nnear the roof "));
    QCOMPARE(requests_to("upload_file").size(), size_t(2));

    s.next->click();
    QVERIFY(s.closed_with(QDialog::Accepted));
  }

  // The rule has a count of 1, so only the first login gets the error body and the second goes
  // through. The wizard goes back to the details page and keeps the typed fields, including the
  // wrong password.
  void invalid_login_returns_to_the_details() {
    server().add_rules(R"({"path": "/beta/farm/login", "count": 1, "body": "error no_login"})");
    Project project;
    Shown s;
    {
      Boxes boxes;
      QVERIFY(s.start_report(project, "wrong"));
      QVERIFY(QTest::qWaitFor([&] { return !boxes.seen.empty(); }, 120000));
      QCOMPARE(boxes.seen[0].title, QString("Invalid login"));
      QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
      QCOMPARE(boxes.seen[0].text, QString("Incorrect username or password."));
    }
    QCOMPARE(s.header(), QString("Bug details/Step 2"));
    QCOMPARE(s.child<QLineEdit>("nameEdit")->text(), QString("Garage"));
    QCOMPARE(s.child<QLineEdit>("passwordEdit")->text(), QString("wrong"));
    QVERIFY(s.wizard->isVisible());
    s.child<QLineEdit>("passwordEdit")->setText("right");
    s.next->click();
    QVERIFY(QTest::qWaitFor([&] { return s.wizard->page() == ReportWizard::finished_page; }, 120000));
    QCOMPARE(requests_to("login").size(), size_t(2));
  }

  // The server's error body contains markup. The box shows a fixed plain-text message instead of
  // that body, and the wizard closes as rejected.
  void other_abort_text_closes_with_the_text() {
    server().add_rules(R"({"path": "/beta/farm/create_image_set", "body": "error <b>quota</b> reached"})");
    Project project;
    Shown s;
    Boxes boxes;
    QVERIFY(s.start_report(project));
    QVERIFY(QTest::qWaitFor([&] { return !s.wizard->isVisible(); }, 120000));
    QCOMPARE(boxes.titles(), QStringList({"Aborted"}));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen[0].format, Qt::PlainText);
    QCOMPARE(boxes.seen[0].text, QString("Unable to upload bug.  Aborting."));
    QVERIFY(s.closed_with(QDialog::Rejected));
  }

  // A one-second delay on upload_image keeps the upload running while Cancel is clicked. Cancel
  // changes its text and disables itself, and the wizard stays open until the thread stops. Then
  // an information box appears and the dialog is rejected before any upload_file request.
  void cancel_during_the_upload() {
    server().add_rules(R"({"path": "/beta/farm/upload_image", "delay": 1})");
    Project project;
    Shown s;
    Boxes boxes;
    QVERIFY(s.start_report(project));
    QVERIFY(QTest::qWaitFor([&] { return !requests_to("upload_image").empty(); }, 120000));
    s.cancel->click();
    QCOMPARE(s.cancel->text(), QString("Cancelling..."));
    QVERIFY(!s.cancel->isEnabled());
    QVERIFY(s.wizard->isVisible());
    QVERIFY(QTest::qWaitFor([&] { return !s.wizard->isVisible(); }, 120000));
    QCOMPARE(boxes.titles(), QStringList({"Aborted"}));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Information);
    QCOMPARE(boxes.seen[0].text, QString("Bug upload aborted."));
    QVERIFY(s.closed_with(QDialog::Rejected));
    QVERIFY(requests_to("upload_file").empty());
  }

  // Esc rejects the dialog at once, while the upload is still delayed. The finished signal is
  // connected without a context object, so the lambda runs in the emitting thread; hence the
  // atomic. ended being true right after the wizard is destroyed shows that destruction waited for
  // the thread. No box appears even after queued events are processed.
  void escape_during_the_upload_waits_for_the_thread() {
    server().add_rules(R"({"path": "/beta/farm/upload_image", "delay": 1})");
    Project project;
    Shown s;
    std::atomic<bool> ended{false};
    QObject::connect(&s.wizard->upload_thread(), &QThread::finished, [&] { ended = true; });
    Boxes boxes;
    QVERIFY(s.start_report(project));
    QVERIFY(QTest::qWaitFor([&] { return !requests_to("upload_image").empty(); }, 120000));
    QTest::keyClick(s.wizard.get(), Qt::Key_Escape);
    QVERIFY(s.closed_with(QDialog::Rejected));
    s.wizard.reset();  // as the stitcher window does once exec() returns
    QVERIFY(ended);
    QCoreApplication::processEvents();
    QVERIFY(boxes.seen.empty());
    QVERIFY(requests_to("upload_file").empty());
  }
};

QTEST_MAIN(ReportWizardTest)
#include "ReportWizard_qtest.moc"
