/*
 * Exercises the parallel HTTP manager against a local test server that refuses posts without a
 * login cookie. TileTransfer posts one tile batch and records in a shared Journal the connection
 * each post used, each verified reply and its own deletion. Tests use that record to check FIFO
 * assignment to idle connections, re-posting on the same connection, and that the manager deletes
 * each finished transfer. LoginSession acts as the session callback and can be made to fail, while
 * Canceller raises an abort from another thread once a condition holds. run_to_completion keeps
 * calling continue_parallel_transfers until nothing is active or waiting.
 */
#include "libupload/HttpMulti.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "libupload/Exception.h"
#include "libupload/ProgressCallback.h"
#include "support/LogCapture.h"
#include "support/StandinServer.h"

namespace {

using velmora::HttpConnection;
using velmora::HttpMulti;
using velmora_test::LogCapture;
using velmora_test::StandinServer;

// What happened to the transfers of one test.
struct Journal {
  // The pointers are only compared with each other and are never dereferenced.
  std::vector<HttpConnection*> posted_on;  // connection of every post, in order
  int verified = 0;
  // Incremented by the transfer's destructor, so it counts the transfers the manager has deleted.
  int deleted = 0;
};

// A one-tile batch posted like the upload client's; verifies on "OK ...".
class TileTransfer : public velmora::HttpTransfer {
public:
  // Every byte of the 100-byte tile is seq truncated to a byte, so batches with different sequence
  // numbers differ.
  TileTransfer(const StandinServer& server, int seq, Journal& journal)
      : m_server(server), m_seq(seq), m_journal(journal), m_tile(100, static_cast<unsigned char>(seq)) {}
  ~TileTransfer() override { ++m_journal.deleted; }
  void post_cb(HttpConnection* c) override {
    m_journal.posted_on.push_back(c);
    // The retry query value is get_try_no(), so each re-post of the same transfer carries the next
    // number, which the re-post test reads back from the server's request log.
    c->post(m_server.url("/putTile.php?velmora_id=1&seq=" + std::to_string(m_seq) +
                         "&retry=" + std::to_string(get_try_no())),
            {{"sum0", "0"}}, {{"/r.jpg", {m_tile.size(), m_tile.data()}}}, {});
  }
  bool verify_cb(int http_code, const std::string& received) override {
    // rfind with position 0 tests for the "OK " prefix. A 200 with any other body, or any other
    // status with an OK body, fails verification, and the retry tests show such a transfer being
    // posted again.
    const bool ok = http_code == 200 && received.rfind("OK ", 0) == 0;
    if (ok) ++m_journal.verified;
    return ok;
  }
  // Names the transfer t<seq> in the manager's log lines that the FIFO test searches for.
  std::string get_id() const override { return "t" + std::to_string(m_seq); }

private:
  const StandinServer& m_server;
  int m_seq;
  Journal& m_journal;
  std::vector<unsigned char> m_tile;
};

// Logs in with a serial request on an idle connection, as the upload client
// does; can be told to fail a number of times first (or always).
class LoginSession : public velmora::HttpSession {
public:
  explicit LoginSession(const StandinServer& server) : m_server(server) {}
  void init_session_cb() override {
    ++calls;
    // A positive failures_left counts down to zero, after which logins go through. A negative
    // value is never decremented, so every call throws.
    if (failures_left != 0) {
      if (failures_left > 0) --failures_left;
      throw velmora::Exception("Error logging in");
    }
    // get_idle_connection throws when every connection is busy, so the login needs at least one
    // connection free.
    HttpConnection* c = http->get_idle_connection();
    c->post(m_server.url("/rpc.php?proc=login&username=u"), {{"password", "p"}});
    // A transport error and any non-200 status both count as a failed login.
    if (c->do_serial_transfer() != CURLE_OK || c->get_http_code() != 200)
      throw velmora::Exception("Error logging in");
  }
  // Null by default and must be set before init_session_cb is called.
  velmora::Http* http = nullptr;
  // Atomic because the Canceller thread polls it while the manager calls the session.
  std::atomic<int> calls{0};
  int failures_left = 0;  // -1: fail for ever

private:
  const StandinServer& m_server;
};

std::unique_ptr<HttpMulti> make_multi(int nconnection, velmora::HttpSession* session = nullptr,
                                      float stats_interval = 0.125f) {
  // Tests pass only the connection count, the session and the stats interval. The 30 is the
  // time-out in seconds, which the retry test lowers to 1 by building its own manager.
  return std::make_unique<HttpMulti>(false, nconnection, 30, 0.05f, false, false, false, 80,
                                     session, stats_interval, "velmora-test", "", 0);
}

// Drives the manager as the upload client's flush does.
void run_to_completion(HttpMulti& http) {
  // The body is empty because each call does the work. The loop ends only once a pass reports no
  // active transfer and none is waiting.
  while (http.continue_parallel_transfers(true) > 0 || http.nwaiting_transfers() > 0) {
  }
}

// The service refuses every request without the cookie of a login.
class HttpMultiTest : public velmora_test::StandinServerTest {
protected:
  // Makes the server require a login cookie, which is why every test in this fixture logs in
  // before posting.
  std::vector<std::string> server_args() const override { return {"--require-login"}; }

  // Logs in once so that the shared cookie lets every connection post.
  void login(HttpMulti& http) {
    // A local session is used for this one request only. The managers built with make_multi here
    // get no session, so they never log in again on their own.
    LoginSession session(server());
    session.http = &http;
    session.init_session_cb();
  }
  Journal journal;
};

TEST(HttpMultiSetUp, ConnectionCountMustBeFrom1To64) {
  EXPECT_EQ(make_multi(1)->nconnections(), 1);
  // NCONNECTION_MAX is the upper end of the accepted range, 64.
  EXPECT_EQ(make_multi(HttpMulti::NCONNECTION_MAX)->nconnections(), 64);
  // Zero, one past the maximum and a negative count are each rejected with the same message naming
  // the bad value.
  for (int bad : {0, 65, -3}) {
    try {
      make_multi(bad);
      ADD_FAILURE() << bad;
    } catch (const velmora::Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "The number of parallel connections must be from 1 to 64, not " +
                    std::to_string(bad) + ".");
    }
  }
}

TEST(HttpMultiSetUp, EmptyPassReturnsAtOnce) {
  LogCapture log(30);
  auto http = make_multi(2);
  // With no transfers a pass returns 0 at once, and threshold 30 shows only its begin and end log
  // lines.
  EXPECT_EQ(http->continue_parallel_transfers(true), 0);
  EXPECT_EQ(log.text(),
            "  continue_parallel_transfers begin nactive=0 nwaiting=0\n"
            "    continue_parallel_transfers end nactive=0 nwaiting=0\n");
}

TEST(HttpMultiSetUp, MultiErrorsCarryLibcurlsText) {
  LogCapture log(0);
  try {
    // mcheck throws for a non-OK multi code, with libcurl's own text as the message, and first
    // logs the numeric code (2 here) with that text.
    HttpMulti::mcheck(CURLM_BAD_EASY_HANDLE);
    FAIL();
  } catch (const velmora::Exception& e) {
    EXPECT_STREQ(e.what(), curl_multi_strerror(CURLM_BAD_EASY_HANDLE));
  }
  EXPECT_EQ(log.text(), std::string("curl multi ERROR 2 (") +
                            curl_multi_strerror(CURLM_BAD_EASY_HANDLE) + ")\n");
}

TEST(HttpMultiSetUp, ReloginBackOffDoublesUpTo32Seconds) {
  // After n failed logins the wait is 2^(n-1) seconds, capped at 32 from the sixth failure on.
  const double expected[] = {1, 2, 4, 8, 16, 32, 32, 32};
  for (int failures = 1; failures <= 8; ++failures)
    EXPECT_EQ(HttpMulti::relogin_backoff_sec(failures), expected[failures - 1]) << failures;
}

TEST(HttpMultiSetUp, ProgressBarMarksEachBusyConnection) {
  // Twelve connections and 10 as the eighth argument, and the expected bar is ten characters long.
  auto http = std::make_unique<HttpMulti>(false, 12, 30, 0.05f, false, false, false, 10, nullptr,
                                          0.125f, "velmora-test", "", 0);
  struct Idle : velmora::HttpTransfer {
    void post_cb(HttpConnection*) override {}
    bool verify_cb(int, const std::string&) override { return true; }
  } a, b;
  http->connection(0)->assign(&a);
  http->connection(11)->assign(&b);
  // The last two numbers follow libcurl's progress order (download total and done, then upload
  // total and done). Connection 0 has sent all 400 bytes, while connection 11 has sent only 100 of
  // 400.
  HttpConnection::progress_cb(http->connection(0), 0, 0, 400, 400);
  HttpConnection::progress_cb(http->connection(11), 0, 0, 400, 100);
  std::ostringstream out;
  http->print_progress_bar(out);
  // Both busy connections count as active, but only the one with bytes still to send counts as
  // sending.
  EXPECT_EQ(out.str(), "--B------0\r");
  EXPECT_EQ(http->nactive_connections(), 2);
  EXPECT_EQ(http->nsending_connections(), 1);
  // Unassigning before a and b leave scope keeps the connections from pointing at destroyed
  // transfers.
  http->connection(0)->assign(nullptr);
  http->connection(11)->assign(nullptr);
}

TEST_F(HttpMultiTest, WaitingTransfersGoToIdleConnectionsInFifoOrder) {
  auto http = make_multi(2);
  login(*http);
  for (int i = 0; i < 5; ++i) http->add_transfer_to_waiting(new TileTransfer(server(), i, journal));
  {
    LogCapture log(19);
    // The first two waiting transfers go to the two connections in the order added. In each logged
    // line nwaiting has already dropped while nactive has not yet risen.
    EXPECT_EQ(http->continue_parallel_transfers(false), 2);
    const std::string text = log.text();
    EXPECT_NE(text.find("    assigning transfer t0 to conn[0], adding conn to multi, now nactive=0 nwaiting=4\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("    assigning transfer t1 to conn[1], adding conn to multi, now nactive=1 nwaiting=3\n"),
              std::string::npos) << text;
  }
  EXPECT_EQ(http->nwaiting_transfers(), 3);
  run_to_completion(*http);
  EXPECT_EQ(journal.verified, 5);
  // Each transfer is deleted by the manager once it verifies, so all five destructors have run
  // while the manager is still alive.
  EXPECT_EQ(journal.deleted, 5);
  EXPECT_EQ(http->nactive_connections(), 0);
  // Five posts for five transfers means none needed a retry.
  EXPECT_EQ(server().requests().size(), 6u);  // the login and five batches
}

// The stand-in holds the first two posts until both have arrived (a manager
// that posts one at a time would keep the first waiting for 20 s and see it
// alone), then answers every post slowly: two posts are in flight at once,
// never more than the two connections.
TEST_F(HttpMultiTest, TwoConnectionsKeepTwoPostsInFlightAtOnce) {
  // The second rule covers every post after the first two, so later posts overlap long enough for
  // the server to count concurrent ones.
  server().add_rules(R"([{"path": "/putTile.php", "count": 2, "meet": 2},
                         {"path": "/putTile.php", "delay": 0.15}])");
  auto http = make_multi(2);
  login(*http);
  for (int i = 0; i < 6; ++i) http->add_transfer_to_waiting(new TileTransfer(server(), i, journal));
  run_to_completion(*http);
  EXPECT_EQ(journal.verified, 6);
  EXPECT_EQ(server().stats()["max_in_flight"].asInt(), 2);
}

TEST_F(HttpMultiTest, FailedVerificationIsRepostedOnTheSameConnectionAfterALogin) {
  // The first three posts get status 200 with an ERROR body, so verification fails three times
  // before the fourth try passes.
  server().add_rules(R"([{"path": "/putTile.php", "count": 3, "body": "ERROR"}])");
  LoginSession session(server());
  auto http = make_multi(3, &session);
  session.http = http.get();
  // The session is both handed to the manager and called once here, so calls starts at 1 before
  // any transfer runs.
  session.init_session_cb();
  http->add_transfer_to_waiting(new TileTransfer(server(), 9, journal));
  run_to_completion(*http);

  EXPECT_EQ(journal.verified, 1);
  EXPECT_EQ(journal.deleted, 1);
  ASSERT_EQ(journal.posted_on.size(), 4u);
  // Every post, re-posts included, went out on the connection of the first one.
  for (HttpConnection* c : journal.posted_on) EXPECT_EQ(c, journal.posted_on[0]);
  EXPECT_EQ(http->nactive_connections(), 0);
  EXPECT_EQ(session.calls, 4);  // the first login and one before each re-post

  // Each re-post follows a login and carries the next try number.
  std::vector<std::string> road;
  // Each server request is labelled by its path, so the sequence shows whether a login came before
  // every post.
  for (const Json::Value& r : server().requests())
    road.push_back(r["path"].asString() == "/putTile.php" ? "post retry=" + r["query"]["retry"][0].asString()
                                                          : "login");
  const std::vector<std::string> expected = {"login", "post retry=0", "login", "post retry=1",
                                             "login", "post retry=2", "login", "post retry=3"};
  EXPECT_EQ(road, expected);

  std::ostringstream stats;
  http->print_stats(stats, "upload");
  // The stats open with the given title line. Tries are averaged over transfers, here a single
  // transfer that took four tries.
  EXPECT_NE(stats.str().find("upload\n3 connections requested\n"), std::string::npos);
  EXPECT_NE(stats.str().find("number of tries per transfer: avg=4.00 min=4.00 max=4.00 (1 samples)\n"),
            std::string::npos) << stats.str();
  // All four replies were status 200, since the failures were ERROR bodies rather than HTTP
  // errors.
  EXPECT_NE(stats.str().find("http_code histogram: [200]4\n"), std::string::npos) << stats.str();
}

// Every kind of failure takes the same road: retried until it verifies.
TEST_F(HttpMultiTest, DroppedTimedOutAndRefusedAttemptsAreRetried) {
  // Each case fails only the first post of a fresh server and manager in one way.
  struct Case {
    const char* rule;
    const char* first_status;  // in the http_code histogram
  };
  const Case cases[] = {
      {R"({"drop": true})", "[0]1"},
      {R"({"status": 500, "body": "OK 0"})", "[500]1"},
      {R"({"delay": 3})", "[0]1"},  // beyond the 1-second time-out
  };
  for (const Case& c : cases) {
    server().reset();
    // c.rule + 1 skips the rule's opening brace so its keys join the path and count. For example,
    // {"drop": true} becomes [{"path": "/putTile.php", "count": 1, "drop": true}].
    server().add_rules(std::string(R"([{"path": "/putTile.php", "count": 1, )") + (c.rule + 1) + "]");
    // One connection and a 1-second time-out, so the 3-second delay case times out.
    auto http = std::make_unique<HttpMulti>(false, 1, 1, 0.05f, false, false, false, 80, nullptr,
                                            0.125f, "velmora-test", "", 0);
    login(*http);
    Journal journal;
    http->add_transfer_to_waiting(new TileTransfer(server(), 0, journal));
    run_to_completion(*http);
    EXPECT_EQ(journal.verified, 1) << c.rule;
    // Two posts in every case: the failed first try and the retry that verified.
    EXPECT_EQ(journal.posted_on.size(), 2u) << c.rule;
    std::ostringstream stats;
    http->print_stats(stats, "");
    const std::string text = stats.str();
    // Searching from the histogram line on keeps codes printed elsewhere in the stats from
    // matching.
    const std::string histogram = text.substr(text.find("http_code histogram:"));
    // A dropped or timed-out attempt has no HTTP status and shows as 0. The refused attempt shows
    // as 500 even though its body starts with OK.
    EXPECT_NE(histogram.find(c.first_status), std::string::npos) << c.rule << "\n" << text;
    EXPECT_NE(histogram.find("[200]1"), std::string::npos) << c.rule << "\n" << text;
  }
}

TEST_F(HttpMultiTest, StatisticsAreReportedAtTheEndOnlyWhenSampled) {
  {
    LogCapture log(0);
    // With an interval this large nothing is sampled, so the log stays empty even after the
    // manager is destroyed at the end of the statement.
    make_multi(1, nullptr, 1e9f)->continue_parallel_transfers(false);
    EXPECT_EQ(log.text(), "");
  }
  LogCapture log(0);
  {
    // An interval of 0 samples every pass, so the stats lines reach the log when the manager is
    // destroyed at the end of this block.
    auto http = make_multi(1, nullptr, 0.0f);
    login(*http);
    http->add_transfer_to_waiting(new TileTransfer(server(), 0, journal));
    run_to_completion(*http);
  }
  EXPECT_NE(log.text().find("\n1 connections requested\n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("http_code histogram: [200]1\n"), std::string::npos);
}

// Cancels from another thread, as the window does, once the manager is
// where the test wants it (polled every 10 ms).
class Canceller {
public:
  // The thread starts in the constructor and the destructor joins it. If when() never becomes
  // true, the test hangs in the destructor.
  Canceller(velmora::ProgressCallback& progress, std::function<bool()> when)
      : m_thread([this, &progress, when = std::move(when)] {
          while (!when()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          m_cancelled_at = std::chrono::steady_clock::now();
          // The time is stored before the atomic flag is set, so a reader that sees the flag also
          // sees the time.
          m_cancelled = true;
          progress.request_abort();
        }) {}
  ~Canceller() { m_thread.join(); }
  // Seconds from the cancel until now.
  double seconds_since_cancel() const {
    // Returns -1 when no cancel has happened yet, which expect_prompt_cancel's lower bound then
    // rejects.
    if (!m_cancelled) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_cancelled_at).count();
  }

private:
  std::chrono::steady_clock::time_point m_cancelled_at;
  std::atomic<bool> m_cancelled{false};
  // Declared last so it is constructed after the fields its thread writes.
  std::thread m_thread;
};

// The transfers end with the user's empty cancel within a second of it.
void expect_prompt_cancel(HttpMulti& http, const Canceller& canceller) {
  try {
    // The abort is expected to come out of continue_parallel_transfers as an exception with an
    // empty message.
    run_to_completion(http);
    ADD_FAILURE() << "no cancel";
  } catch (const velmora::Exception& e) {
    EXPECT_STREQ(e.what(), "");
    const double seconds = canceller.seconds_since_cancel();
    EXPECT_GE(seconds, 0.0);
    // Less than one second from the abort to the exception.
    EXPECT_LT(seconds, 1.0);
  }
}

TEST_F(HttpMultiTest, CancelEndsTheReloginBackOff) {
  server().add_rules(R"([{"path": "/putTile.php", "count": 1, "body": "ERROR"}])");
  LoginSession session(server());
  auto http = make_multi(1, &session);
  session.http = http.get();
  // login() uses its own temporary session, so session.calls is still 0 here and counts only the
  // manager's logins.
  login(*http);
  session.failures_left = -1;  // the service is down from now on
  velmora::ProgressCallback progress;
  http->set_abort_callback(&progress);
  http->add_transfer_to_waiting(new TileTransfer(server(), 0, journal));
  // After the second failed login the manager waits 2 s before the next.
  Canceller canceller(progress, [&] { return session.calls >= 2; });
  expect_prompt_cancel(*http, canceller);
  // Exactly two logins: the cancel came during the 2-second wait, before a third attempt.
  EXPECT_EQ(session.calls, 2);
  EXPECT_EQ(journal.verified, 0);
}

TEST_F(HttpMultiTest, CancelEndsAHungTransfer) {
  server().add_rules(R"([{"path": "/putTile.php", "hang": true}])");
  auto http = make_multi(2);
  login(*http);
  velmora::ProgressCallback progress;
  http->set_abort_callback(&progress);
  http->add_transfer_to_waiting(new TileTransfer(server(), 0, journal));
  // Cancels once the server reports the post in flight, so the abort lands while the reply is
  // withheld.
  Canceller canceller(progress, [&] { return server().stats()["in_flight"].asInt() >= 1; });
  expect_prompt_cancel(*http, canceller);
  EXPECT_EQ(journal.verified, 0);
}

}  // namespace
