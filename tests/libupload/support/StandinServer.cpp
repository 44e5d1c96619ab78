#include "StandinServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace velmora_test {
namespace {

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and returns the
// full byte count, since a smaller count makes libcurl abort the transfer.
size_t append(void* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size * count);
  return size * count;
}

// Throws with the parser's messages when the reply is not valid JSON, so a test fails instead of
// reading an empty value.
Json::Value parse_json(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors))
    throw std::runtime_error("stand-in server: bad JSON reply: " + errors);
  return value;
}

}  // namespace

StandinServer::StandinServer(const std::vector<std::string>& extra_args) {
  // in_pipe feeds the child's stdin and out_pipe carries its stdout back.
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  const std::string script = VELMORA_SOURCE_DIR "/tests/support/standin_server.py";
  std::vector<std::string> args = {"/usr/bin/python3", script};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must outlive the execv call.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  // The child closes all four original descriptors so that the parent's later close of the write
  // end gives the server end-of-file; 127 is returned only if execv fails.
  if (m_pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop out_pipe[1], or the read loop would never see end-of-file if the child
  // dies.
  close(in_pipe[0]);
  close(out_pipe[1]);
  m_stdin_fd = in_pipe[1];

  // The first line is "PORT <n>" (or "PORT <n> TLS <m>") once the server
  // accepts connections.
  std::string line;
  pollfd pfd{out_pipe[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    // Each wait allows 20 s; a timeout, error or closed pipe ends the loop with whatever text
    // arrived, and the PORT check below judges it.
    if (poll(&pfd, 1, 20000) <= 0) break;
    char buffer[64];
    const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  if (line.rfind("PORT ", 0) != 0) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    throw std::runtime_error("stand-in server did not start: " + line);
  }
  // atoi stops at the first non-digit, so for "PORT 8080 TLS 8443" m_port is 8080 and the TLS port
  // is read five characters past " TLS ".
  m_port = std::atoi(line.c_str() + 5);
  const std::size_t tls = line.find(" TLS ");
  if (tls != std::string::npos) m_tls_port = std::atoi(line.c_str() + tls + 5);
}

StandinServer::~StandinServer() {
  // End of its standard input stops the server; SIGTERM is the backstop.
  if (m_stdin_fd >= 0) close(m_stdin_fd);
  if (m_pid > 0) {
    // The destructor polls up to 50 times at 20 ms, about one second, for the server to exit on
    // its own.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
      usleep(20000);
    }
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
}

std::string StandinServer::host() const { return "127.0.0.1:" + std::to_string(m_port); }

std::string StandinServer::url(const std::string& path) const { return "http://" + host() + path; }

// Requests and stats are sent as GET; every other path posts the body with an explicit size, so an
// empty body still makes a POST.
std::string StandinServer::control(const std::string& path, const std::string& body) const {
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  std::string reply;
  const std::string address = url(path);
  curl_easy_setopt(easy.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 20L);
  if (path != "/_control/requests" && path != "/_control/stats") {
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode code = curl_easy_perform(easy.get());
  // Only transport errors throw; an HTTP error status still returns its body.
  if (code != CURLE_OK)
    throw std::runtime_error(std::string("stand-in server control failed: ") +
                             curl_easy_strerror(code));
  return reply;
}

Json::Value StandinServer::requests() const { return parse_json(control("/_control/requests", "")); }
Json::Value StandinServer::stats() const { return parse_json(control("/_control/stats", "")); }
void StandinServer::add_rules(const std::string& json) const { control("/_control/rules", json); }
void StandinServer::reset() const { control("/_control/reset", ""); }

}  // namespace velmora_test

namespace {
// libcurl's global set-up, once for the whole test program, as start-up does.
class CurlEnvironment : public testing::Environment {
public:
  // libcurl is initialized before any test creates an easy handle and cleaned up after the last
  // one.
  void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
  void TearDown() override { curl_global_cleanup(); }
};
// Registering from a namespace-scope initializer adds the environment before the tests run; gtest
// takes ownership of the pointer.
[[maybe_unused]] testing::Environment* const curl_environment =
    testing::AddGlobalTestEnvironment(new CurlEnvironment);
}  // namespace
