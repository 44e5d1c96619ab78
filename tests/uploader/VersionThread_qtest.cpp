// Tests of the update check against the stand-in service: the request, the
// answers that succeed and fail, requests right after start and in a row,
// the proxy of the preferences, and stopping (a hanging check, an idle
// thread, one never started).
#include "uploader/VersionThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTest>

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "StandinServer.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "uploader/Settings.h"

using velmora_test::StandinServer;

namespace {

// One thread of the test's product, started at once, with every answer it
// gives recorded on the GUI thread as "finished:<message>" or
// "aborted:<text>", the way a window receives them.
struct Checker {
  explicit Checker(ProductName::Product product = ProductName::stitcher) : thread(product) {
    QObject::connect(&thread, &QWorkerThread::finished, &receiver,
                     [this] { answers.push_back("finished:" + thread.message()); });
    QObject::connect(&thread, &QWorkerThread::aborted, &receiver,
                     [this](QString const& text) { answers.push_back("aborted:" + text.toStdString()); });
    thread.start();
  }
  ~Checker() { thread.stop(); }
  bool wait_for_answers(size_t n) {
    return QTest::qWaitFor([&] { return answers.size() >= n; }, 60000);
  }
  // One check, answered.
  std::string check() {
    const size_t n = answers.size();
    thread.check_version();
    return wait_for_answers(n + 1) ? answers.back() : std::string("(no answer)");
  }

  VersionThread thread;
  QObject receiver;
  std::vector<std::string> answers;
};

const char* const kFailed = "aborted:Error fetching version information";

}  // namespace

class VersionThreadTest : public QObject {
  Q_OBJECT

  std::unique_ptr<StandinServer> m_server;
  std::unique_ptr<velmora_test::TempDir> m_dir;

  StandinServer& server() { return *m_server; }
  // The next check is answered with this status and body.
  void answer_next(int status, std::string const& body) {
    Json::Value rule;
    rule["path"] = "/version_messages/";
    rule["count"] = 1;
    rule["status"] = status;
    rule["body"] = body;
    server().add_rules(Json::FastWriter().write(rule));
  }
  void set_proxy(const char* use, std::string const& address, std::string const& port) {
    g_settings->setValue("useProxy", use);
    g_settings->setValue("proxyAddress", QString::fromStdString(address));
    g_settings->setValue("proxyPort", QString::fromStdString(port));
  }

 private slots:
  void initTestCase() {
    curl_global_init(CURL_GLOBAL_ALL);
    m_server = std::make_unique<StandinServer>();
    m_dir = std::make_unique<velmora_test::TempDir>();
    // The update address comes from the store, as at start-up.
    create_settings(QString::fromStdString(
        m_dir->write("settings.ini", "[General]\nupdateServicePrefix=" + server().url("/") + "\n")));
    QCOMPARE(VersionThread::s_prefix, server().url(""));
  }

  void init() {
    server().reset();
    set_proxy("0", "", "");
  }

  void cleanupTestCase() {
    m_server.reset();
    curl_global_cleanup();
  }

  void request_names_product_platform_version_and_agent_data() {
    QTest::addColumn<int>("product");
    QTest::addColumn<bool>("uploader_road");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("agent");
    QTest::newRow("stitcher") << int(ProductName::stitcher) << false
                              << "/version_messages/linux/stitch/1.3.0026"
                              << "VelmoraStitcher/1.3.0026";
    QTest::newRow("uploader") << int(ProductName::uploader) << true
                              << "/version_messages/linux/upload/1.3.0026"
                              << "VelmoraUploader/1.3.0026";
  }
  void request_names_product_platform_version_and_agent() {
    QFETCH(int, product);
    QFETCH(bool, uploader_road);
    QFETCH(QString, path);
    QFETCH(QString, agent);
    const bool saved = is_uploader;
    is_uploader = uploader_road;
    answer_next(200, "{\"message\": \"\"}");
    {
      // The check requested right after start() is not lost.
      Checker checker(static_cast<ProductName::Product>(product));
      checker.thread.check_version();
      QVERIFY(checker.wait_for_answers(1));
      QCOMPARE(checker.answers, std::vector<std::string>{"finished:"});
    }
    is_uploader = saved;
    const Json::Value requests = server().requests();
    QCOMPARE(requests.size(), 1u);
    QCOMPARE(requests[0]["method"].asString(), std::string("GET"));
    QCOMPARE(QString::fromStdString(requests[0]["path"].asString()), path);
    QVERIFY(requests[0]["query"].empty());
    QCOMPARE(requests[0]["body_size"].asInt(), 0);
    QCOMPARE(QString::fromStdString(requests[0]["headers"]["user-agent"].asString()), agent);
  }

  // One thread serves every check in turn, failed ones included; each check
  // starts from an empty message.
  void answers_in_a_row() {
    struct Case {
      int status;
      std::string body;
      std::string answer;
      std::string logged;
    };
    const std::vector<Case> cases = {
        {200, "{\"message\": \"<b>x</b> see https://example.org/?a=1&b=2\"}",
         "finished:<b>x</b> see https://example.org/?a=1&b=2", "got message '<b>x</b>"},
        {200, "{\"message\": \"\"}", "finished:", "got message ''"},
        {200, "{\"message\": \"news\"}", "finished:news", ""},
        {200, "{}", "finished:", ""},
        {200, "null", "finished:", ""},
        {200, "{\"message\": null}", "finished:", ""},
        {200, "{\"message\": true}", "finished:true", ""},
        {200, "{\"message\": false, \"other\": [1]}", "finished:false", ""},
        {200, "{\"message\": 5}", kFailed, "improper json structure"},
        {200, "{\"message\": {\"a\": 1}}", kFailed, "improper json structure"},
        {200, "[1]", kFailed, "improper json structure"},
        {200, "\"a bare string\"", kFailed, "improper json structure"},
        {200, "", kFailed, "error parsing as json"},
        {200, "{\"message\": ", kFailed, "error parsing as json"},
        {404, "{\"message\": \"lost\"}", kFailed, "HTTP status 404, received ({\"message\": \"lost\"})"},
        {500, "", kFailed, "VersionThread: Error fetching version.  : HTTP status 500"},
    };
    Checker checker;
    for (const Case& c : cases) {
      LogCapture log;
      answer_next(c.status, c.body);
      const std::string answer = checker.check();
      QVERIFY2(answer == c.answer, (c.body + " -> " + answer).c_str());
      if (c.answer == kFailed) QCOMPARE(checker.thread.message(), std::string());
      QVERIFY2(log.text().find(c.logged) != std::string::npos, (c.body + ": " + log.text()).c_str());
    }
    QCOMPARE(server().requests().size(), Json::ArrayIndex(cases.size()));
  }

  // The address is built once per process: a later prefix changes nothing.
  void prefix_is_read_at_the_first_check_only() {
    Checker checker;
    answer_next(200, "{\"message\": \"one\"}");
    QCOMPARE(checker.check(), std::string("finished:one"));
    const std::string saved = VersionThread::s_prefix;
    VersionThread::s_prefix = "http://127.0.0.1:9";
    answer_next(200, "{\"message\": \"two\"}");
    QCOMPARE(checker.check(), std::string("finished:two"));
    VersionThread::s_prefix = saved;
  }

  // A request made during a check brings one more check after it.
  void request_during_a_check_is_answered_too() {
    Json::Value rule;
    rule["path"] = "/version_messages/";
    rule["count"] = 1;
    rule["delay"] = 1.0;
    rule["body"] = "{\"message\": \"slow\"}";
    server().add_rules(Json::FastWriter().write(rule));
    answer_next(200, "{\"message\": \"quick\"}");
    Checker checker;
    checker.thread.check_version();
    QVERIFY(QTest::qWaitFor([&] { return server().requests().size() == 1; }, 60000));
    checker.thread.check_version();
    QVERIFY(checker.wait_for_answers(2));
    // The message is read when the answer arrives: by then the second check
    // may have replaced the first one's.
    QCOMPARE(checker.answers.size(), 2u);
    QCOMPARE(checker.answers[0].rfind("finished:", 0), 0u);
    QCOMPARE(checker.answers[1], std::string("finished:quick"));
    QCOMPARE(server().requests().size(), 2u);
  }

  // The proxy is read from the store at each check: a stored "2" sends the
  // request through the proxy, "0" straight to the service.
  void proxy_from_the_preferences() {
    StandinServer proxy;
    Json::Value rule;
    rule["body"] = "{\"message\": \"via proxy\"}";
    proxy.add_rules(Json::FastWriter().write(rule));
    Checker checker;

    set_proxy("2", "127.0.0.1", std::to_string(proxy.port()));
    QCOMPARE(checker.check(), std::string("finished:via proxy"));
    const Json::Value proxied = proxy.requests();
    QCOMPARE(proxied.size(), 1u);
    QCOMPARE(proxied[0]["path"].asString(), std::string("/version_messages/linux/stitch/1.3.0026"));
    QCOMPARE(proxied[0]["headers"]["host"].asString(), server().host());
    QCOMPARE(server().requests().size(), 0u);

    set_proxy("0", "127.0.0.1", std::to_string(proxy.port()));
    answer_next(200, "{\"message\": \"direct\"}");
    QCOMPARE(checker.check(), std::string("finished:direct"));
    QCOMPARE(proxy.requests().size(), 1u);
    QCOMPARE(server().requests().size(), 1u);

    // A proxy nobody answers on fails the check, and the thread goes on.
    LogCapture log;
    set_proxy("2", "127.0.0.1", "1");
    QCOMPARE(checker.check(), std::string(kFailed));
    QVERIFY2(log.text().find("VersionThread: Error fetching version.  : libcurl error") != std::string::npos,
             log.text().c_str());
    set_proxy("0", "", "");
    answer_next(200, "{\"message\": \"back\"}");
    QCOMPARE(checker.check(), std::string("finished:back"));
  }

  // stop() cuts a hanging request short instead of waiting for the 900-second
  // time limit, and the stopped check reports nothing.
  void stop_ends_a_hanging_check() {
    Json::Value rule;
    rule["path"] = "/version_messages/";
    rule["hang"] = true;
    server().add_rules(Json::FastWriter().write(rule));
    auto checker = std::make_unique<Checker>();
    checker->thread.check_version();
    QVERIFY(QTest::qWaitFor([&] { return server().requests().size() == 1; }, 60000));
    QElapsedTimer timer;
    timer.start();
    checker->thread.stop();
    // About a second; the bound only has to be far below the time limit and
    // the stand-in's own 60-second hang.
    QVERIFY2(timer.elapsed() < 20000, std::to_string(timer.elapsed()).c_str());
    QVERIFY(!checker->thread.isRunning());
    QCoreApplication::processEvents();
    QVERIFY(checker->answers.empty());
  }

  // A stop right after start() or while idle is not lost.
  void stop_right_after_start_and_while_idle() {
    {
      Checker checker;
      checker.thread.stop();
      QVERIFY(!checker.thread.isRunning());
    }
    Checker checker;
    answer_next(200, "{}");
    QCOMPARE(checker.check(), std::string("finished:"));
    checker.thread.stop();
    QVERIFY(!checker.thread.isRunning());
    QCoreApplication::processEvents();
    QCOMPARE(checker.answers.size(), 1u);
  }

  void stop_of_a_thread_never_started_only_logs() {
    LogCapture log;
    VersionThread thread(ProductName::uploader);
    thread.stop();
    QVERIFY(!thread.isRunning());
    QVERIFY(log.text().find("Trying to stop VersionThread") != std::string::npos);
    QCOMPARE(thread.message(), std::string());
  }
};

QTEST_GUILESS_MAIN(VersionThreadTest)
#include "VersionThread_qtest.moc"
