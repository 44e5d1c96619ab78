// Tests of the private virtual X display: only a client holding the cookie
// gets in, a refused client does not end the display, every call gives a
// display of its own, a missing Xvfb ends the program at once, and nothing of
// the server outlives the program, however it ends.
//
// start_xvfb ends the process on failure and the server lives as long as its
// caller, so every case runs in a child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/ToolRun.h"
#include "tests/uploader/support/XcbClient.h"
#include "uploader/xvfb.h"

namespace fs = std::filesystem;

namespace {

using velmora_test::TempDir;
using velmora_test::x_client_connects;

// A child process running `body` with "TMPDIR" (and "PATH" when given) set;
// its standard error goes to a file. The child sends body's text back, then
// waits until the parent releases it and exits normally.
class Child {
public:
  Child(const std::function<std::string()>& body, const std::string& tmpdir,
        const std::string& err_file, const char* path = nullptr) {
    int report[2], go[2];
    if (::pipe(report) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(report[0]);
      ::close(go[1]);
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
      if (path) ::setenv("PATH", path, 1);
      std::FILE* err = std::freopen(err_file.c_str(), "w", stderr);
      if (!err) ::_exit(120);
      std::string text;
      try {
        text = body();
      } catch (const std::exception& e) {
        text = std::string("exception: ") + e.what();
      }
      (void)!::write(report[1], text.data(), text.size());
      ::close(report[1]);
      char byte;
      while (::read(go[0], &byte, 1) > 0) {
      }
      std::exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    m_report = report[0];
    m_go = go[1];
  }
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }

  // body's text, once the child has sent it (empty when the child ended first).
  std::string report() {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(m_report, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(m_report);
    return text;
  }
  // Lets the child end; returns its exit status (128 + signal when killed).
  int release() {
    ::close(m_go);
    return collect();
  }
  int kill_now() {
    ::kill(m_pid, SIGKILL);
    return release();
  }

private:
  int collect() {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t m_pid = -1;
  int m_report = -1;
  int m_go = -1;
};

// The Xvfb process that reads the authority file `authority`; 0 when none.
pid_t server_of(const std::string& authority) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = velmora_test::read_file(entry.path() / "cmdline");
    if (cmdline.find("Xvfb") != std::string::npos &&
        cmdline.find(std::string("-auth") + '\0' + authority + '\0') != std::string::npos)
      return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie waiting for init to collect it counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Polls `done` until it holds or a generous time has passed.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool folder_empty(const std::string& folder) { return fs::is_empty(folder); }

std::string mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%o", st.st_mode & 0777);
  return text;
}

TEST(StartXvfb, OnlyAClientWithTheCookieConnectsAndARefusalLeavesTheDisplayUp) {
  TempDir tmp;
  fs::create_directory(tmp / "t");
  Child child(
      [] {
        const std::string name = start_xvfb();
        const std::string authority = std::getenv("XAUTHORITY");
        std::string text = name + " with=" + std::to_string(x_client_connects(name));
        ::setenv("XAUTHORITY", "/dev/null", 1);
        text += " without=" + std::to_string(x_client_connects(name));
        ::setenv("XAUTHORITY", authority.c_str(), 1);
        text += " again=" + std::to_string(x_client_connects(name));
        return text + " file=" + mode_of(authority) +
               " folder=" + mode_of(fs::path(authority).parent_path().string());
      },
      tmp / "t", tmp / "err.txt");
  const std::string report = child.report();
  EXPECT_TRUE(std::regex_match(report, std::regex(":[0-9]+ with=1 without=0 again=1 file=600 folder=700")))
      << report << "\n" << velmora_test::read_file(tmp / "err.txt");
  EXPECT_EQ(child.release(), 0);
}

TEST(StartXvfb, EveryCallGivesADisplayOfItsOwn) {
  TempDir tmp;
  fs::create_directory(tmp / "t");
  Child child(
      [] {
        const internal::XvfbDisplay a = internal::launch_xvfb();
        const internal::XvfbDisplay b = internal::launch_xvfb();
        std::string text = a.name + " " + b.name;
        for (const internal::XvfbDisplay* d : {&a, &b}) {
          ::setenv("XAUTHORITY", d->authority_file.c_str(), 1);
          text += " " + std::to_string(x_client_connects(d->name));
        }
        return text;
      },
      tmp / "t", tmp / "err.txt");
  const std::string report = child.report();
  std::smatch names;
  ASSERT_TRUE(std::regex_match(report, names, std::regex("(:[0-9]+) (:[0-9]+) 1 1"))) << report;
  EXPECT_NE(names[1], names[2]);
  EXPECT_EQ(child.release(), 0);
}

TEST(StartXvfb, WithoutXvfbOnTheSearchPathTheProgramEndsWithStatusOne) {
  TempDir tmp;
  fs::create_directory(tmp / "t");
  fs::create_directory(tmp / "bin");
  Child child([] { return start_xvfb(); }, tmp / "t", tmp / "err.txt", (tmp / "bin").c_str());
  EXPECT_EQ(child.report(), "");
  EXPECT_EQ(child.release(), 1);
  const std::string err = velmora_test::read_file(tmp / "err.txt");
  EXPECT_EQ(err, "Xvfb is not on the search path\nCan't start Xvfb\n");
  EXPECT_TRUE(folder_empty(tmp / "t"));
}

TEST(StartXvfb, NeitherServerNorAuthorityFolderOutlivesTheProgram) {
  enum class Ending { after_a_client, before_any_client, killed };
  for (Ending ending : {Ending::after_a_client, Ending::before_any_client, Ending::killed}) {
    SCOPED_TRACE(static_cast<int>(ending));
    TempDir tmp;
    fs::create_directory(tmp / "t");
    Child child(
        [ending] {
          const std::string name = start_xvfb();
          if (ending == Ending::after_a_client && !x_client_connects(name)) return std::string();
          return name + " " + std::getenv("XAUTHORITY");
        },
        tmp / "t", tmp / "err.txt");
    const std::string report = child.report();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(report, parts, std::regex(":[0-9]+ (/.*)"))) << report;
    const pid_t server = server_of(parts[1]);
    ASSERT_GT(server, 0);
    EXPECT_FALSE(folder_empty(tmp / "t"));
    const int status = ending == Ending::killed ? child.kill_now() : child.release();
    EXPECT_EQ(status, ending == Ending::killed ? 128 + SIGKILL : 0);
    EXPECT_TRUE(eventually([&] { return process_gone(server); })) << "server " << server;
    EXPECT_TRUE(eventually([&] { return folder_empty(tmp / "t"); }));
  }
}

}  // namespace
