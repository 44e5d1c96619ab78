// Starts tests/support/standin_server.py on a free loopback port for one
// test fixture and talks to its control interface (documented in the script).
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora_test {

class StandinServer {
public:
  // extra_args: options of the script, e.g. {"--require-login"}, or
  // {"--tls-cert", pem, "--tls-key", pem} for a TLS port besides the plain one.
  explicit StandinServer(const std::vector<std::string>& extra_args = {});
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;
  ~StandinServer();

  int port() const { return m_port; }
  int tls_port() const { return m_tls_port; }  // 0 without TLS
  // "127.0.0.1:<port>", the server name an upload client is given.
  std::string host() const;
  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path) const;

  // Every request recorded so far, in arrival order.
  Json::Value requests() const;
  Json::Value stats() const;
  // Appends rules given as a JSON list (or one JSON object).
  void add_rules(const std::string& json) const;
  void reset() const;

private:
  std::string control(const std::string& path, const std::string& body) const;

  pid_t m_pid = -1;
  int m_stdin_fd = -1;
  int m_port = 0;
  int m_tls_port = 0;
};

// Fixture: one stand-in server per test suite, started by the first test
// with server_args() and reset (requests, rules, sessions) before each test.
class StandinServerTest : public testing::Test {
protected:
  static void TearDownTestSuite() { s_server.reset(); }
  void SetUp() override {
    if (!s_server)
      s_server = std::make_unique<StandinServer>(server_args());
    else
      s_server->reset();
  }
  virtual std::vector<std::string> server_args() const { return {}; }
  static StandinServer& server() { return *s_server; }

private:
  static inline std::unique_ptr<StandinServer> s_server;
};

}  // namespace velmora_test
