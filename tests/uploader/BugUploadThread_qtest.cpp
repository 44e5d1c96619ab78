// Tests of the problem-report upload against the stand-in report server: the
// requests of a whole report, the login's and the image set's answers, the
// recorded log file, the pictures, repeated attempts with their re-login, and
// a cancel.
#include "uploader/BugUploadThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTest>

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "StandinServer.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "uploader/Settings.h"
#include "velmora-common/VelmoraStitcher.h"

using velmora_test::StandinServer;

namespace {

// Sent at login, and checked later never to appear in the log.
const char* const kPassword = "pa55-w0rd";

// A stitched project in its own folder: a grid of pictures of different
// sizes (column-first, `rows` rows), the project file and the recorded log.
struct Project {
  // A negative pictures count means the full grid, cols * rows; a smaller count leaves the last
  // cells empty. Picture i holds 100 + i bytes, so pic0 is 100 bytes and pic5 105, which lets the
  // upload checks tell the pictures apart by size.
  Project(int cols, int rows, int pictures = -1) : stitcher(std::make_shared<VelmoraStitcher>()) {
    if (pictures < 0) pictures = cols * rows;
    for (int i = 0; i < pictures; ++i) {
      const std::string path = dir.write("pic" + std::to_string(i) + ".jpg", std::string(100 + i, 'p'));
      stitcher->m_image_layout.m_images.push_back(std::make_shared<VelmoraStitcherImage>(path));
    }
    stitcher->m_image_layout.m_major_size = rows;
    stitcher->m_image_layout.update_layout();
    stitcher->m_velmora_filename = dir.write("project.velmora", "<VelmoraStitcher/>\n");
    // The recorded log is named relative to the project's data folder, so the folder must exist
    // before the log is written into it.
    std::filesystem::create_directories(stitcher->data_directory());
    dir.write("project.data/velmora.log", "the log of the stitch\n");
    stitcher->m_logfile = "velmora.log";
    stitcher->m_stitcher_platform = "Linux";
    stitcher->m_stitcher_version = "1.3.0026";
  }
  velmora_test::TempDir dir;
  std::shared_ptr<VelmoraStitcher> stitcher;
};

// One thread whose ends are recorded on the GUI thread as "finished:<1 when
// succeeded() was already true>" or "aborted:<text>", as the wizard gets them.
struct Reporter {
  // A 0.01-second retry pause keeps the tests with many repeated attempts quick. The lambdas run
  // on the receiver's thread, which is the test's own thread, so answers and progress are filled
  // only while that thread processes events.
  Reporter() {
    thread.set_retry_pause(0.01);
    QObject::connect(&thread, &QWorkerThread::finished, &receiver,
                     [this] { answers.push_back(std::string("finished:") + (thread.succeeded() ? "1" : "0")); });
    QObject::connect(&thread, &QWorkerThread::aborted, &receiver,
                     [this](QString const& text) { answers.push_back("aborted:" + text.toStdString()); });
    QObject::connect(&thread, &QWorkerThread::progress, &receiver,
                     [this](int value) { progress.push_back(value); });
  }
  // Waits for the worker so it is never destroyed while still running.
  ~Reporter() { thread.wait(); }
  void start(Project const& project) { thread.start(project.stitcher, "alice", kPassword); }
  // Waits for the end of the run and for every signal it sent.
  std::string end() {
    // qWaitFor processes events until the first answer arrives or 120 s pass. Then wait() lets the
    // thread end, and processEvents delivers any queued signals still pending, so progress is
    // complete. A timeout yields "(no answer)".
    const bool answered = QTest::qWaitFor([&] { return !answers.empty(); }, 120000);
    thread.wait();
    QCoreApplication::processEvents();
    return answered ? answers.front() : std::string("(no answer)");
  }
  std::string run(Project const& project) {
    start(project);
    return end();
  }

  BugUploadThread thread;
  QObject receiver;
  std::vector<std::string> answers;
  std::vector<int> progress;
};

// Strips the "/beta/farm/" prefix, so "/beta/farm/login" becomes "login"; any other path is
// returned whole.
std::string step_of(Json::Value const& request) {
  const std::string path = request["path"].asString();
  const std::string prefix = "/beta/farm/";
  return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

}  // namespace

class BugUploadThreadTest : public QObject {
  Q_OBJECT

  std::unique_ptr<StandinServer> m_server;
  // Holds the settings file for the whole test case.
  std::unique_ptr<velmora_test::TempDir> m_dir;

  StandinServer& server() { return *m_server; }
  void rules(std::string const& json) { server().add_rules(json); }
  // The steps the server saw, in order.
  std::vector<std::string> steps() {
    std::vector<std::string> result;
    for (Json::Value const& request : server().requests()) result.push_back(step_of(request));
    return result;
  }
  int count(std::string const& step) {
    int n = 0;
    for (std::string const& seen : steps()) n += seen == step;
    return n;
  }

 private slots:
  // libcurl is initialised once before any upload thread uses it. The server is started with
  // --require-login, so requests without the login's session cookie are refused. The base URL is
  // the stored server root followed by "beta".
  void initTestCase() {
    curl_global_init(CURL_GLOBAL_ALL);
    m_server = std::make_unique<StandinServer>(std::vector<std::string>{"--require-login"});
    m_dir = std::make_unique<velmora_test::TempDir>();
    // The report server's address comes from the store, as at start-up.
    create_settings(QString::fromStdString(
        m_dir->write("settings.ini", "[General]\nreportServer=" + server().url("/") + "\n")));
    QCOMPARE(BugUploadThread().base_url(), server().url("/beta"));
  }

  // Clears what the server recorded, so steps() lists only the current test's requests.
  void init() { server().reset(); }

  // The server goes first, then libcurl is cleaned up last.
  void cleanupTestCase() {
    m_server.reset();
    curl_global_cleanup();
  }

  // A 3 x 2 grid gives 12 requests: login, image set, six pictures, job template, job and two
  // files. "finished:1" means succeeded() was already true when finished was sent.
  void whole_report_sends_every_request_in_order() {
    Project project(3, 2);
    Reporter reporter;
    LogCapture log;
    QCOMPARE(reporter.run(project), std::string("finished:1"));
    QCOMPARE(reporter.answers.size(), size_t(1));
    QVERIFY(log.text().find(kPassword) == std::string::npos);

    const Json::Value requests = server().requests();
    const std::vector<std::string> expected_steps = {
        "login",       "create_image_set", "upload_image",        "upload_image", "upload_image",
        "upload_image", "upload_image",    "upload_image",        "create_job_template",
        "create_job",  "upload_file",      "upload_file"};
    QCOMPARE(steps(), expected_steps);
    // Joins the field names in the order the server saw them, each followed by a comma.
    auto order = [](Json::Value const& request) {
      std::string names;
      for (Json::Value const& name : request["field_order"]) names += name.asString() + ",";
      return names;
    };
    auto field = [](Json::Value const& request, const char* name) { return request["fields"][name].asString(); };

    QCOMPARE(order(requests[0]), std::string("password,username,"));
    QCOMPARE(field(requests[0], "username"), std::string("alice"));
    QCOMPARE(field(requests[0], "password"), std::string(kPassword));
    QVERIFY(requests[0]["cookie"].isNull());

    QCOMPARE(order(requests[1]), std::string("cols,name,rows,"));
    QCOMPARE(field(requests[1], "cols"), std::string("3"));
    QCOMPARE(field(requests[1], "rows"), std::string("2"));
    QCOMPARE(field(requests[1], "name"), std::string("Unnamed Set"));
    const std::string image_set_id = "1001";

    // Grid order: every column of row 0, then row 1; each picture its cell's.
    const ImageLayout& layout = project.stitcher->m_image_layout;
    // Requests 0 and 1 are the login and the image set. With x as the inner loop, requests 2 to 7
    // must be row 0 columns 0 to 2, then row 1. Each picture's file name comes last, after the
    // fields.
    int i = 2;
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x, ++i) {
        const Json::Value& request = requests[i];
        const std::string name = layout.grid_image(x, y)->m_filename.filename().string();
        QCOMPARE(order(request), "col,id,row," + name + ",");
        QCOMPARE(field(request, "col"), std::to_string(x));
        QCOMPARE(field(request, "row"), std::to_string(y));
        QCOMPARE(field(request, "id"), image_set_id);
        QCOMPARE(request["parts"][0]["filename"].asString(), name);
        QCOMPARE(request["parts"][0]["size"].asInt64(),
                 Json::Int64(std::filesystem::file_size(layout.grid_image(x, y)->m_filename)));
      }
    }
    // Requests 8 and 9 are the template and the job; 10 and 11 upload the project file and then
    // the log.
    const Json::Value& job_template = requests[8];
    QCOMPARE(order(job_template), std::string("description,image_set_id,image_set_name,job_template_name,"));
    QCOMPARE(field(job_template, "image_set_id"), image_set_id);
    QCOMPARE(field(job_template, "image_set_name"), std::string("Unnamed Set"));
    QCOMPARE(field(job_template, "job_template_name"), std::string("[bug] Unnamed Set"));
    const Json::Value& job = requests[9];
    QCOMPARE(order(job), std::string("job_template_id,platform,status,stitcher_version,"));
    QCOMPARE(field(job, "job_template_id"), std::string("1002"));
    QCOMPARE(field(job, "platform"), std::string("Linux"));
    QCOMPARE(field(job, "status"), std::string("bug report"));
    QCOMPARE(field(job, "stitcher_version"), std::string("1.3.0026"));
    const char* const types[] = {"velmora", "log"};
    const char* const files[] = {"project.velmora", "velmora.log"};
    for (int k = 0; k < 2; ++k) {
      const Json::Value& upload = requests[10 + k];
      QCOMPARE(order(upload), std::string("file_type,id_field_name,id_value,") + files[k] + ",");
      QCOMPARE(field(upload, "file_type"), std::string(types[k]));
      QCOMPARE(field(upload, "id_field_name"), std::string("job_id"));
      QCOMPARE(field(upload, "id_value"), std::string("1003"));
      QCOMPARE(upload["parts"][0]["filename"].asString(), std::string(files[k]));
    }

    // Each step starts at its range's lower end; the pictures step through
    // theirs; nothing goes back.
    for (int value : {0, 5, 10, 20, 60, 80, 85, 90, 95, 100})
      QVERIFY2(std::count(reporter.progress.begin(), reporter.progress.end(), value) > 0,
               std::to_string(value).c_str());
    // Progress never goes back.
    QVERIFY(std::is_sorted(reporter.progress.begin(), reporter.progress.end()));
  }

  // "no_login" is matched in any case and with trailing text. A bare "error" with no blank gives
  // the generic failure, and a non-200 status counts as a failed login.
  void login_answers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("answer");
    QTest::newRow("no_login") << 200 << "error no_login" << "aborted:[[invalid login]]";
    QTest::newRow("NO_LOGIN, any case") << 200 << "ERROR No_Login_here" << "aborted:[[invalid login]]";
    QTest::newRow("another error") << 200 << "error locked" << "aborted:Unable to login.  Aborting.";
    QTest::newRow("no blank") << 200 << "error" << "aborted:Bug upload failed.";
    QTest::newRow("not answered") << 503 << "busy" << "aborted:Unable to login.  Aborting.";
  }
  void login_answers() {
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, answer);
    // The body is pasted into the JSON rule unescaped, so the bodies in the table contain no
    // quotes.
    rules("{\"path\": \"/beta/farm/login\", \"status\": " + std::to_string(status) + ", \"body\": \"" +
          body.toStdString() + "\"}");
    Project project(1, 1);
    Reporter reporter;
    QCOMPARE(reporter.run(project), answer.toStdString());
    // A single attempt, and nothing after it.
    QCOMPARE(steps(), std::vector<std::string>{"login"});
  }

  // An upper-case "OK 7" is accepted, and 7 becomes the id sent with the first picture.
  void ok_in_capitals_is_accepted() {
    rules(R"({"path": "/beta/farm/create_image_set", "count": 1, "body": "OK 7"})");
    Project project(1, 1);
    Reporter reporter;
    QCOMPARE(reporter.run(project), std::string("finished:1"));
    QCOMPARE(server().requests()[2]["fields"]["id"].asString(), std::string("7"));
    // A login answered "OK" goes on to the image set (which this server then
    // refuses: that answer set no session cookie).
    server().reset();
    rules(R"({"path": "/beta/farm/login", "count": 1, "body": "OK"})");
    Reporter second;
    QCOMPARE(second.run(project), std::string("aborted:Unable to upload bug.  Aborting."));
    const std::vector<std::string> expected = {"login", "create_image_set"};
    QCOMPARE(steps(), expected);
  }

  // The id after "ok " must be numeric, and "ok" with no blank fails. A refused or unanswered
  // image set is not repeated: one request, one login, no pictures.
  void image_set_answers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("answer");
    QTest::newRow("id 42") << 200 << "ok 42" << "finished:1";
    QTest::newRow("id x42") << 200 << "ok x42" << "aborted:Bug upload failed.";
    QTest::newRow("no blank") << 200 << "ok" << "aborted:Bug upload failed.";
    QTest::newRow("refused") << 200 << "error full" << "aborted:Unable to upload bug.  Aborting.";
    QTest::newRow("not answered") << 500 << "oops" << "aborted:Unable to upload bug.  Aborting.";
  }
  void image_set_answers() {
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, answer);
    rules("{\"path\": \"/beta/farm/create_image_set\", \"status\": " + std::to_string(status) +
          ", \"body\": \"" + body.toStdString() + "\"}");
    Project project(1, 1);
    Reporter reporter;
    QCOMPARE(reporter.run(project), answer.toStdString());
    QCOMPARE(count("create_image_set"), 1);
    QCOMPARE(count("login"), 1);
    if (answer.startsWith("finished"))
      QCOMPARE(server().requests()[2]["fields"]["id"].asString(), std::string("42"));
    else
      QCOMPARE(count("upload_image"), 0);
  }

  // An empty log name aborts before any request. Every other bad name passes the first 11 steps
  // and fails only at the log upload. Names that point outside the data folder, into a sub-folder,
  // at the folder itself, at a missing file, or through a link leading out of the folder are all
  // rejected.
  void recorded_log_file_data() {
    QTest::addColumn<QString>("logfile");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("requests");
    QTest::newRow("none recorded") << "" << "aborted:[[old]]" << 0;
    QTest::newRow("outside the data folder") << "../secret" << "aborted:Recorded log file does not exist.  Aborting." << 11;
    QTest::newRow("in a sub-folder") << "sub/velmora.log" << "aborted:Recorded log file does not exist.  Aborting." << 11;
    QTest::newRow("the data folder itself") << ".." << "aborted:Recorded log file does not exist.  Aborting." << 11;
    QTest::newRow("missing") << "gone.log" << "aborted:Recorded log file does not exist.  Aborting." << 11;
    QTest::newRow("a link out of the folder") << "link.log" << "aborted:Recorded log file does not exist.  Aborting." << 11;
  }
  // Decoys are placed around the data folder: a file outside it, a log in a sub-folder, and a link
  // to the outside file. The check at the end confirms that neither the outside file nor the link
  // was ever sent as a part.
  void recorded_log_file() {
    QFETCH(QString, logfile);
    QFETCH(QString, answer);
    QFETCH(int, requests);
    Project project(3, 2);
    project.dir.write("secret", "not for the report server");
    std::filesystem::create_directories(project.dir / "project.data/sub");
    project.dir.write("project.data/sub/velmora.log", "a log elsewhere");
    std::filesystem::create_symlink(project.dir / "secret", project.dir / "project.data/link.log");
    project.stitcher->m_logfile = logfile.toStdString();
    Reporter reporter;
    QCOMPARE(reporter.run(project), answer.toStdString());
    const Json::Value seen = server().requests();
    QCOMPARE(int(seen.size()), requests);
    for (Json::Value const& request : seen)
      for (Json::Value const& part : request["parts"]) {
        QVERIFY(part["filename"].asString() != "secret");
        QVERIFY(part["filename"].asString() != "link.log");
      }
  }

  // Only the first upload_image is answered "ok 1", not the image set's id 1001. That picture is
  // sent again, so six pictures give seven uploads, and the repeat needs no new login.
  void picture_with_wrong_echo_is_sent_again() {
    rules(R"({"path": "/beta/farm/upload_image", "count": 1, "body": "ok 1"})");
    Project project(3, 2);
    Reporter reporter;
    QCOMPARE(reporter.run(project), std::string("finished:1"));
    const Json::Value requests = server().requests();
    QCOMPARE(count("upload_image"), 7);
    // The same picture, cell (0, 0), twice; no new login for it.
    for (int i : {2, 3}) {
      QCOMPARE(step_of(requests[i]), std::string("upload_image"));
      QCOMPARE(requests[i]["fields"]["col"].asString(), std::string("0"));
      QCOMPARE(requests[i]["fields"]["row"].asString(), std::string("0"));
    }
    QCOMPARE(count("login"), 1);
  }

  // With 5 pictures, cell (2, 1) is empty; the five pictures are sent, then the run aborts before
  // the job template. Removing cell (1, 0)'s file stops at the second picture in grid order. A
  // missing project file stops before any upload_file.
  void missing_picture_or_project_file() {
    {
      Project project(3, 2, 5);  // cell (2, 1) stays empty
      Reporter reporter;
      QCOMPARE(reporter.run(project), std::string("aborted:Unabe to find an image.  Aborting."));
      QCOMPARE(count("upload_image"), 5);
      QCOMPARE(count("create_job_template"), 0);
    }
    server().reset();
    {
      Project project(3, 2);
      std::filesystem::remove(project.stitcher->m_image_layout.grid_image(1, 0)->m_filename);
      Reporter reporter;
      QCOMPARE(reporter.run(project), std::string("aborted:Unabe to find an image.  Aborting."));
      QCOMPARE(count("upload_image"), 1);
    }
    server().reset();
    {
      Project project(1, 1);
      std::filesystem::remove(project.stitcher->m_velmora_filename);
      Reporter reporter;
      QCOMPARE(reporter.run(project), std::string("aborted:Unabe to find .velmora file.  Aborting."));
      QCOMPARE(count("upload_file"), 0);
    }
  }

  // The first upload_image gets a 500 and the first create_job_template gets "error busy". Each is
  // repeated once after a new login, and the report then finishes.
  void refused_request_is_repeated_after_a_new_login() {
    rules(R"([{"path": "/beta/farm/upload_image", "count": 1, "status": 500},
              {"path": "/beta/farm/create_job_template", "count": 1, "body": "error busy"}])");
    Project project(1, 1);
    Reporter reporter;
    QCOMPARE(reporter.run(project), std::string("finished:1"));
    const std::vector<std::string> expected = {"login", "create_image_set", "upload_image", "login", "upload_image",
                                               "create_job_template", "login", "create_job_template",
                                               "create_job", "upload_file", "upload_file"};
    QCOMPARE(steps(), expected);
  }

  void repetitions_are_bounded() {
    // Refused for good: 100 attempts, each repetition after one new login.
    rules(R"({"path": "/beta/farm/create_job_template", "body": "error busy"})");
    Project project(1, 1);
    Reporter reporter;
    QCOMPARE(reporter.run(project), std::string("aborted:Unable to upload bug.  Aborting."));
    // 100 attempts and 100 logins: the first login plus 99 re-logins, one before each repetition.
    QCOMPARE(count("create_job_template"), 100);
    QCOMPARE(count("login"), 100);
  }

  // Rules match in order: the first login uses the one-time rule and succeeds, and every later
  // login gets 500. The failed re-login ends the run; it triggers no further logins.
  void failed_re_login_ends_the_run_without_nesting() {
    rules(R"([{"path": "/beta/farm/login", "count": 1, "delay": 0.01},
              {"path": "/beta/farm/login", "status": 500},
              {"path": "/beta/farm/upload_image", "status": 500}])");
    Project project(1, 1);
    Reporter reporter;
    QCOMPARE(reporter.run(project), std::string("aborted:Unable to login.  Aborting."));
    const std::vector<std::string> expected = {"login", "create_image_set", "upload_image", "login"};
    QCOMPARE(steps(), expected);
  }

  void cancel_during_the_pictures() {
    // The server never answers a picture upload, so the run hangs in its first transfer until
    // cancelled.
    rules(R"({"path": "/beta/farm/upload_image", "hang": true})");
    Project project(3, 2);
    Reporter reporter;
    reporter.start(project);
    QVERIFY(QTest::qWaitFor([&] { return count("upload_image") > 0; }, 60000));
    QElapsedTimer timer;
    timer.start();
    reporter.thread.abort();
    // A cancel reports "aborted" with an empty text.
    QCOMPARE(reporter.end(), std::string("aborted:"));
    // Far below the transfer's 900-second limit: the cancel cut it short.
    QVERIFY2(timer.elapsed() < 30000, std::to_string(timer.elapsed()).c_str());
    QCOMPARE(reporter.answers.size(), size_t(1));
    QVERIFY(!reporter.thread.succeeded());
    QCOMPARE(count("upload_image"), 1);
  }
};

// Creates a QCoreApplication without a GUI and runs each private slot as a test, with init before
// each one.
QTEST_GUILESS_MAIN(BugUploadThreadTest)
#include "BugUploadThread_qtest.moc"
