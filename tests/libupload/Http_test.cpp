/*
 * Tests single HTTP connections run one request at a time. It covers password masking in logged
 * arguments, the upgrade of plain http to https except for loopback hosts, the idle, alive and
 * dead status of a connection, and error messages for refused connections and HTTP errors. It also
 * covers multipart posts, cookies and log redaction, redirect limits, cancelling a hung request,
 * and certificate checks over TLS. SerialHttp is a minimal manager owning a fixed list of
 * connections, and each test takes an idle one, sets a get or post on it and runs
 * do_serial_transfer.
 */
#include "libupload/Http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "libupload/Exception.h"
#include "libupload/ProgressCallback.h"
#include "support/LogCapture.h"
#include "support/StandinServer.h"
#include "tests/common/support/TempDir.h"

namespace {

using velmora::HttpConnection;
using velmora_test::LogCapture;
using velmora_test::StandinServer;

// A serial-only manager: the connection tests need an owner, nothing more.
class SerialHttp : public velmora::Http {
public:
  // Every connection is created here, so the count stays fixed for the manager's life.
  explicit SerialHttp(int nconnections = 1, bool debug = false, bool verbose = false)
      : Http(debug, verbose, nullptr) {
    for (int i = 0; i < nconnections; ++i)
      m_connections.push_back(std::make_unique<HttpConnection>(*this, "velmora-test", "", 0));
  }
  HttpConnection* connection_from_transfer(const velmora::HttpTransfer*) const override {
    // Serial use only: no transfer is ever looked up by connection.
    return nullptr;
  }
  int find_connection_index(const HttpConnection* c) const override {
    for (std::size_t i = 0; i < m_connections.size(); ++i)
      if (m_connections[i].get() == c) return static_cast<int>(i);
    // Throws rather than returning -1 when c does not belong to this manager.
    throw velmora::Exception("SerialHttp: can't find connection index");
  }
  // No parallel work here, so a pass always reports zero transfers.
  int continue_parallel_transfers(bool) override { return 0; }
  // The first connection with no transfer assigned is idle. Null when all are busy, which
  // get_idle_connection turns into an error, as NoIdleConnectionIsAnError checks.
  HttpConnection* get_idle_connection_or_null() const override {
    for (const auto& c : m_connections)
      if (!c->get_transfer()) return c.get();
    return nullptr;
  }

private:
  std::vector<std::unique_ptr<HttpConnection>> m_connections;
};

// A transfer that only occupies a connection.
struct NoRequest : velmora::HttpTransfer {
  void post_cb(HttpConnection*) override {}
  bool verify_cb(int, const std::string&) override { return true; }
};

using HttpTest = velmora_test::StandinServerTest;

TEST(HttpPassword, EveryPasswordValueIsHidden) {
  struct Case {
    std::string args, expected;
  };
  // Any key ending in password is masked, including repeated keys and empty values, and other
  // pairs keep their place.
  const Case cases[] = {
      {"user=a&password=s&x=1", "user=a&password=xxx&x=1"},
      {"user=a&password=secret", "user=a&password=xxx"},
      {"user=a&x=1", "user=a&x=1"},
      {"password=a&password=b&y=2", "password=xxx&password=xxx&y=2"},
      {"old_password=p1&new_password=p2", "old_password=xxx&new_password=xxx"},
      {"password=", "password=xxx"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpConnection::hide_password(c.args), c.expected);
}

TEST(HttpUrl, PlainHttpOnlyToTheLoopback) {
  struct Case {
    std::string url, expected;
  };
  // Plain http is upgraded to https, matching the scheme case-insensitively, unless the host is a
  // 127.x.x.x address, localhost or [::1]. A host name that only begins with a loopback address is
  // still upgraded.
  const Case cases[] = {
      {"http://upload.example.com/rpc.php?proc=login", "https://upload.example.com/rpc.php?proc=login"},
      {"HTTP://Example.COM/x", "https://Example.COM/x"},
      {"https://upload.example.com/x", "https://upload.example.com/x"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://127.1.2.3/x", "http://127.1.2.3/x"},
      {"http://localhost/x", "http://localhost/x"},
      {"http://[::1]:80/x", "http://[::1]:80/x"},
      {"http://127.0.0.1.example.com/x", "https://127.0.0.1.example.com/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(velmora::internal::secure_url(c.url), c.expected);
}

TEST(HttpConnectionStatus, LivenessFollowsTheSendPhase) {
  SerialHttp http;
  HttpConnection* c = http.get_idle_connection();
  // The request is never run; only the activity time recorded for it is used as the reference.
  c->get("http://127.0.0.1:1/");
  const double last = c->get_last_activity_sec();
  // With no transfer assigned a connection is IDLE however long it has been quiet.
  EXPECT_EQ(c->get_status_at(last + 1000), HttpConnection::IDLE);

  NoRequest transfer;
  c->assign(&transfer);
  // While sending, silence of 29 s is still ALIVE and 31 s is DEAD. After progress_done the limit
  // lies beyond 31 s and before 121 s.
  EXPECT_EQ(c->get_status_at(last + 29), HttpConnection::ALIVE);
  EXPECT_EQ(c->get_status_at(last + 31), HttpConnection::DEAD);  // still sending
  c->progress_done();
  EXPECT_EQ(c->get_status_at(last + 31), HttpConnection::ALIVE);  // waiting for the reply
  EXPECT_EQ(c->get_status_at(last + 121), HttpConnection::DEAD);
  // Unassign before the transfer leaves scope.
  c->assign(nullptr);
  EXPECT_STREQ(HttpConnection::status_name(HttpConnection::DEAD), "dead");

  // The default transfer name is its address in eight hex digits.
  char expected[32];
  std::snprintf(expected, sizeof expected, "%08lx",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&transfer)));
  // The expected name is built with the same %08lx format from the transfer's address.
  EXPECT_EQ(transfer.get_id(), expected);
}

TEST(HttpManager, NoIdleConnectionIsAnError) {
  SerialHttp http(1);
  NoRequest transfer;
  // The only connection is now busy, so the next call for an idle one throws.
  http.get_idle_connection()->assign(&transfer);
  try {
    http.get_idle_connection();
    FAIL();
  } catch (const velmora::Exception& e) {
    EXPECT_STREQ(e.what(), "Http: no idle connection");
  }
  // Queuing does not need an idle connection. A serial manager never runs the queued transfer, so
  // only the count is checked.
  http.add_transfer_to_waiting(&transfer);
  EXPECT_EQ(http.nwaiting_transfers(), 1);
}

// A loopback port on which nothing listens.
int closed_port() {
  // Binding to port 0 lets the kernel pick a free port. Closing the socket without listening
  // leaves nothing on it, so a connect there is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

TEST(HttpSerial, RefusedConnectionGivesLibcurlsText) {
  SerialHttp http;
  HttpConnection* c = http.get_idle_connection();
  c->get("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  const CURLcode code = c->do_serial_transfer();
  EXPECT_EQ(code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(c->get_http_code(), 0);
  // The message starts with libcurl's code and text and also contains the connection's error
  // buffer.
  const std::string message = c->get_curl_or_http_error_message(code);
  EXPECT_EQ(message.rfind("libcurl error 7 (Couldn't connect to server) (", 0), 0u) << message;
  EXPECT_NE(message.find(c->get_error_buffer()), std::string::npos);
  EXPECT_FALSE(c->get_error_buffer().empty());
}

TEST_F(HttpTest, GetRunsToItsEndAndReportsHttpErrors) {
  LogCapture log(30);
  SerialHttp http;
  HttpConnection* c = http.get_idle_connection();
  c->get(server().url("/no/such/page"));
  // A 404 still gives CURLE_OK, since libcurl finished the exchange. The status is read separately
  // and becomes part of the message below.
  ASSERT_EQ(c->do_serial_transfer(), CURLE_OK);
  EXPECT_EQ(c->get_http_code(), 404);
  EXPECT_EQ(c->get_received(), "Not found");
  EXPECT_EQ(c->get_curl_or_http_error_message(CURLE_OK), "HTTP status 404, received (Not found)");
  EXPECT_NE(c->get_send_rtime_sec(), -1);
  EXPECT_GE(c->get_response_rtime_sec(), 0);
  EXPECT_NE(log.text().find("HTTP get " + server().url("/no/such/page") + "\n"), std::string::npos)
      << log.text();
  // Nested log lines are indented two more spaces per level, and the end line reports the curl
  // code, HTTP code and body.
  EXPECT_NE(log.text().find("  do_serial_transfer begin\n    using conn[0]\n"), std::string::npos);
  EXPECT_NE(log.text().find("    do_serial_transfer end curl_code=0 http_code=404 received=(Not found)\n"),
            std::string::npos);

  // The same connection serves the next request with a fresh body.
  c->get(server().url("/status/200"));
  ASSERT_EQ(c->do_serial_transfer(), CURLE_OK);
  EXPECT_EQ(c->get_received(), "status 200");
  EXPECT_EQ(server().requests().size(), 2u);
}

TEST_F(HttpTest, PostLogsArgumentsOnlyAtThreshold40AndHidesPasswords) {
  SerialHttp http;
  HttpConnection* c = http.get_idle_connection();
  const std::string url = server().url("/rpc.php?proc=login&username=a");
  {
    LogCapture log(40);
    // Fields are logged sorted by name with passwords masked, and only at threshold 40. At 20 only
    // the URL is logged.
    c->post(url, {{"b", "2"}, {"a", "1"}, {"password", "s3cret"}});
    EXPECT_NE(log.text().find("HTTP post " + url + " with args a=1&b=2&password=xxx\n"),
              std::string::npos) << log.text();
    ASSERT_EQ(c->do_serial_transfer(), CURLE_OK);
    // The password appears nowhere in the log, even after the transfer has run.
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
  }
  {
    LogCapture log(20);
    c->post(url, {{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(log.text(), "HTTP post " + url + "\n");
  }
}

TEST_F(HttpTest, MultipartPartsGoInGroupOrderWithExactBytes) {
  SerialHttp http;
  HttpConnection* c = http.get_idle_connection();
  // Tile bytes with zeros and high bytes; the buffer is not copied.
  std::vector<unsigned char> tile1 = {0xff, 0xd8, 0x00, 0x01, 0x7f, 0x80, 0xff, 0xd9};
  // 70000 bytes, each i*7 truncated to a byte, so the part is large and its bytes vary.
  std::vector<unsigned char> tile2(70000);
  for (std::size_t i = 0; i < tile2.size(); ++i) tile2[i] = static_cast<unsigned char>(i * 7);
  const std::string file = testing::TempDir() + "/velmora_http_part.txt";
  std::ofstream(file) << "file contents";
  // Parts are given out of order. The server sees plain fields, then files, then buffers, each
  // group sorted by name.
  c->post(server().url("/putTile.php?velmora_id=5&seq=0&retry=0"),
          {{"sum1", "22"}, {"sum0", "11"}, {"bin", std::string("a\0b\r\n", 5)}},
          {{"/r01/r012.jpg", {tile2.size(), tile2.data()}}, {"/r0.jpg", {tile1.size(), tile1.data()}}},
          {{"attachment", file}});
  ASSERT_EQ(c->do_serial_transfer(), CURLE_OK);
  EXPECT_EQ(c->get_http_code(), 200);
  // The buffers and the file must stay valid until the transfer has run; only then is the form
  // freed and the file removed.
  c->free_post();
  std::remove(file.c_str());

  const Json::Value request = server().requests()[0];
  const Json::Value order = request["field_order"];
  ASSERT_EQ(order.size(), 6u);
  const char* expected[] = {"bin", "sum0", "sum1", "attachment", "/r0.jpg", "/r01/r012.jpg"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(order[i].asString(), expected[i]);
  EXPECT_EQ(request["fields"]["sum0"].asString(), "11");
  // A value with an embedded zero byte and CRLF arrives byte for byte.
  EXPECT_EQ(request["fields"]["bin"].asString(), std::string("a\0b\r\n", 5));
  const Json::Value parts = request["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1]["name"].asString(), "/r0.jpg");
  // A buffer part uses its name as its file name too.
  EXPECT_EQ(parts[1]["filename"].asString(), "/r0.jpg");
  EXPECT_EQ(parts[1]["size"].asUInt(), tile1.size());
  EXPECT_EQ(parts[2]["filename"].asString(), "/r01/r012.jpg");
  EXPECT_EQ(parts[2]["size"].asUInt(), tile2.size());
  // The server echoes the CRC-32 of every part it received, in name order.
  EXPECT_EQ(c->get_received(), "OK " + parts[1]["crc32"].asString() + " " +
                                   parts[2]["crc32"].asString() + " " +
                                   parts[0]["crc32"].asString());
}

TEST_F(HttpTest, CookieOfTheLoginTravelsButNeverReachesTheLog) {
  LogCapture log(40);
  SerialHttp http(1, /*debug=*/true);
  HttpConnection* c = http.get_idle_connection();
  // url_escape makes the space and @ fit in the query, and the server decodes them back.
  c->post(server().url("/rpc.php?proc=login&username=" + c->url_escape("a b@c")),
          {{"password", "s3cret"}});
  ASSERT_EQ(c->do_serial_transfer(), CURLE_OK);
  c->get(server().url("/rpc.php?proc=mark_velmora_finished&velmora_id=1&ntiles=0"));
  ASSERT_EQ(c->do_serial_transfer(), CURLE_OK);
  const Json::Value requests = server().requests();
  EXPECT_EQ(requests[0]["query"]["username"][0].asString(), "a b@c");
  // The second request carries the session cookie that the login reply set, without the test
  // passing any cookie.
  EXPECT_EQ(requests[1]["cookie"].asString(), "s000001");
  const std::string text = log.text();
  // With debug on, libcurl's trace lines reach the log, but the Cookie header is shown as xxx and
  // the password never appears.
  EXPECT_EQ(text.find("s000001"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("  CURL: > POST /rpc.php?proc=login"), std::string::npos) << text;
  EXPECT_NE(text.find("  CURL: < HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(text.find("Cookie: xxx"), std::string::npos);
}

TEST_F(HttpTest, RedirectsNeverCarryAPostToAnotherHost) {
  SerialHttp http;
  HttpConnection* c = http.get_idle_connection();
  // localhost on the same port reaches the same server under a different host name.
  const std::string other_host = "http://localhost:" + std::to_string(server().port());
  // Three one-shot redirects: a post to the other host name, a post to a path on the same host,
  // and a get to the other host name.
  server().add_rules(R"([{"path": "/rpc.php", "proc": "getPanoURL", "count": 1,
                          "redirect": ")" + other_host + R"(/rpc.php?proc=getPanoURL"},
                         {"path": "/rpc.php", "proc": "tag_velmora", "count": 1,
                          "redirect": "/rpc.php?proc=tag_velmora&moved=1"},
                         {"path": "/status/301", "count": 1,
                          "redirect": ")" + other_host + R"(/status/200"}])");
  // To another host: refused before anything is sent there.
  c->post(server().url("/rpc.php?proc=getPanoURL"), {{"velmora_id", "7"}});
  const CURLcode refused = c->do_serial_transfer();
  // Only a non-OK code is checked; the request count below shows the redirected leg was never
  // sent.
  EXPECT_NE(refused, CURLE_OK);
  // Same host: followed, still a POST with its fields.
  c->post(server().url("/rpc.php?proc=tag_velmora"), {{"tags", "alps"}});
  ASSERT_EQ(c->do_serial_transfer(), CURLE_OK);
  EXPECT_EQ(c->get_received(), "OK");
  // A GET may go to another loopback host.
  c->get(server().url("/status/301"));
  ASSERT_EQ(c->do_serial_transfer(), CURLE_OK);
  EXPECT_EQ(c->get_received(), "status 200");

  const Json::Value requests = server().requests();
  // Five requests: the refused post's first leg, the same-host post and its followed leg, and the
  // get and its followed leg.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0]["headers"]["host"].asString(), server().host());
  // Index 2 is the followed leg of the same-host redirect, still a POST with its field.
  EXPECT_EQ(requests[2]["method"].asString(), "POST");
  EXPECT_EQ(requests[2]["fields"]["tags"].asString(), "alps");
  EXPECT_EQ(requests[4]["headers"]["host"].asString(),
            "localhost:" + std::to_string(server().port()));
}

// A cancel cuts a request short even while the server sends nothing.
TEST_F(HttpTest, CancelEndsAHungSerialRequest) {
  server().add_rules(R"([{"path": "/status/200", "hang": true}])");
  SerialHttp http;
  velmora::ProgressCallback progress;
  http.set_abort_callback(&progress);
  HttpConnection* c = http.get_idle_connection();
  c->get(server().url("/status/200"));
  std::thread canceller([&] {
    // The delay lets the request reach the server and start waiting before the abort.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    progress.request_abort();
  });
  try {
    c->do_serial_transfer();
    ADD_FAILURE() << "no cancel";
  } catch (const velmora::Exception& e) {
    // A cancel shows as an exception with an empty message.
    EXPECT_STREQ(e.what(), "");
  }
  canceller.join();
}


// A certificate authority of the test's own, a second one nobody trusts, and
// a certificate for "localhost" from the first; the stand-in serves the
// protocol over TLS with it.
class HttpsTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    s_dir = std::make_unique<velmora_test::TempDir>();
    const std::string d = s_dir->path();
    // -nodes leaves the private keys unencrypted so the server can load them without a passphrase.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string commands[] = {
        "openssl req -x509 " + key + " -days 2 -subj '/CN=Velmora Test Authority' -keyout " + d +
            "/ca.key -out " + d + "/ca.pem",
        "openssl req -x509 " + key + " -days 2 -subj '/CN=Velmora Other Authority' -keyout " + d +
            "/other.key -out " + d + "/other.pem",
        "openssl req -new " + key + " -subj '/CN=localhost' -keyout " + d + "/server.key -out " + d +
            "/server.csr",
        "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > " + d + "/server.ext",
        "openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem",
    };
    // A failed ASSERT returns from SetUpTestSuite before the server is made, so SetUp finds
    // s_server null and skips each test.
    for (const std::string& command : commands)
      ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    s_server = std::make_unique<StandinServer>(
        std::vector<std::string>{"--tls-cert", d + "/server.pem", "--tls-key", d + "/server.key"});
    // A positive TLS port shows the server loaded the certificate and key.
    ASSERT_GT(s_server->tls_port(), 0);
  }
  static void TearDownTestSuite() {
    s_server.reset();
    s_dir.reset();
  }
  void SetUp() override {
    if (!s_server) GTEST_SKIP() << "no test authority";
    // Reset before each test because one server serves the whole suite.
    s_server->reset();
  }
  static std::string file(const std::string& name) { return *s_dir / name; }

  static inline std::unique_ptr<velmora_test::TempDir> s_dir;
  static inline std::unique_ptr<StandinServer> s_server;
};

// A login posted over https: accepted only with the authority trusted and
// the host name on the certificate; otherwise libcurl's verification error
// names the cause and the server never sees the request (nor the password).
TEST_F(HttpsTest, LoginGoesThroughOnlyToAVerifiedHost) {
  struct Case {
    const char* what;
    std::string trusted;  // authority file, empty: the system's store
    std::string host;
    std::string error;  // empty: accepted
  };
  const std::string port = std::to_string(s_server->tls_port());
  const Case cases[] = {
      {"trusted authority", file("ca.pem"), "localhost", ""},
      {"system store only", "", "localhost", "SSL certificate problem: unable to get local issuer certificate"},
      {"another authority", file("other.pem"), "localhost",
       "SSL certificate problem: unable to get local issuer certificate"},
      {"other host name", file("ca.pem"), "127.0.0.1",
       "does not match target host name '127.0.0.1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s_server->reset();
    SerialHttp http;
    HttpConnection* connection = http.get_idle_connection();
    if (!c.trusted.empty())
      ASSERT_EQ(curl_easy_setopt(connection->get_easy(), CURLOPT_CAINFO, c.trusted.c_str()), CURLE_OK);
    connection->post("https://" + c.host + ":" + port + "/rpc.php?proc=login&username=u", {{"password", "pw"}});
    const CURLcode code = connection->do_serial_transfer();
    const Json::Value requests = s_server->requests();
    if (c.error.empty()) {
      ASSERT_EQ(code, CURLE_OK) << connection->get_curl_or_http_error_message(code);
      EXPECT_EQ(connection->get_http_code(), 200);
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0]["fields"]["password"].asString(), "pw");
      EXPECT_EQ(requests[0]["headers"]["host"].asString(), "localhost:" + port);
    } else {
      // The handshake fails before any HTTP is sent, so there is no status and the server records
      // no request.
      EXPECT_EQ(code, CURLE_PEER_FAILED_VERIFICATION);
      EXPECT_EQ(connection->get_http_code(), 0);
      const std::string message = connection->get_curl_or_http_error_message(code);
      EXPECT_EQ(message.rfind("libcurl error 60 (", 0), 0u) << message;
      EXPECT_NE(message.find(c.error), std::string::npos) << message;
      EXPECT_EQ(requests.size(), 0u);
    }
  }
}

}  // namespace
