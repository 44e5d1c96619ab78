#include "uploader/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/FilenameUtils.h"

extern char** environ;

namespace {

// How long a starting server may take to report its display: generous, for a
// loaded machine; a server that cannot start at all fails at once.
constexpr int kReportTimeoutMs = 60000;
// How long a server may take to end after SIGTERM before it is killed.
constexpr int kStopTimeoutMs = 5000;

// The fds the guardian keeps: the lifeline's read end and the display pipe's
// write end, which becomes Xvfb's "-displayfd".
constexpr int kGuardianLifeline = 3;
constexpr int kGuardianDisplayFd = 4;

std::vector<char*> argument_vector(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

std::string program_on_path(const char* name) {
  const std::string program = find_exe_filename(name, "/");
  if (program.empty()) throw std::runtime_error(std::string(name) + " is not on the search path");
  return program;
}

std::string random_cookie_hex() {
  unsigned char bytes[16];
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("Can't read a random cookie from /dev/urandom");
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::string make_private_folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/velmora-xvfb-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("Can't make a folder from " + pattern);
  return pattern;
}

// Runs `program` (an absolute path) with `args`, its standard streams on
// /dev/null; its exit status, or -1 when it did not end normally.
int run_quietly(const std::string& program, std::vector<std::string> args) {
  std::vector<char*> argv = argument_vector(args);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Adds the cookie for `display` to the authority file (kept at 0600).
void add_cookie(const std::string& xauth, const std::string& file, const std::string& display,
                const std::string& cookie) {
  if (run_quietly(xauth, {"xauth", "-q", "-f", file, "add", display, ".", cookie}) != 0)
    throw std::runtime_error("xauth could not write " + file);
  ::chmod(file.c_str(), 0600);
}

// Waits up to timeout_ms for the child `pid` to end and collects it; true when
// it ended.
bool wait_for_end(pid_t pid, int pidfd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      ::usleep(20000);
    }
  }
}

// The guardian: starts the server and watches it and the lifeline until one
// of them ends, then stops the server and removes the authority folder.
// Runs in a process forked for it; never returns.
[[noreturn]] void guard_server(std::vector<std::string> server_args, const std::string& folder) {
  const pid_t guardian = ::getpid();
  std::vector<char*> argv = argument_vector(server_args);
  // Nobody answers the terminal's signals for the program any more once it
  // is gone: the guardian waits for the lifeline instead.
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTSTP}) ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const pid_t server = ::fork();
  if (server == 0) {
    // The server goes with the guardian, however the guardian ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != guardian) ::_exit(1);
    ::close(kGuardianLifeline);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTSTP}) ::signal(sig, SIG_DFL);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(kGuardianDisplayFd);

  if (server > 0) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
    bool server_ended = false;
    for (;;) {
      pollfd watched[2] = {{kGuardianLifeline, POLLIN, 0}, {pidfd, POLLIN, 0}};
      const int ready = ::poll(watched, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0 && watched[0].revents) {
        char byte;
        const ssize_t n = ::read(kGuardianLifeline, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // the program ended
      }
      if (::waitpid(server, nullptr, WNOHANG) == server) {
        server_ended = true;
        break;
      }
    }
    if (!server_ended) {
      ::kill(server, SIGTERM);
      if (!wait_for_end(server, pidfd, kStopTimeoutMs)) {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  ::_exit(0);
}

// Reads the display number Xvfb writes to `fd` followed by a line end; -1
// when the server ends or stays silent first.
int read_display_number(int fd) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReportTimeoutMs);
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char buffer[32];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    text.append(buffer, static_cast<size_t>(n));
    const size_t end = text.find('\n');
    if (end == std::string::npos) {
      if (text.size() > 16) return -1;
      continue;
    }
    if (end == 0 || end > 9 || text.find_first_not_of("0123456789") < end) return -1;
    return std::stoi(text.substr(0, end));
  }
}

}  // namespace

namespace internal {

XvfbDisplay launch_xvfb() {
  const std::string xvfb = program_on_path("Xvfb");
  const std::string xauth = program_on_path("xauth");
  const std::string cookie = random_cookie_hex();
  const std::string folder = make_private_folder();
  const std::string authority = folder + "/Xauthority";

  int display_pipe[2] = {-1, -1}, lifeline[2] = {-1, -1};
  pid_t intermediate = -1;
  try {
    const int fd = ::open(authority.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("Can't create " + authority);
    ::close(fd);
    // The server ignores the display number of its authority entries; the
    // entry for the display it picks is added once it is known.
    add_cookie(xauth, authority, ":0", cookie);
    if (::pipe2(display_pipe, O_CLOEXEC) != 0 || ::pipe2(lifeline, O_CLOEXEC) != 0)
      throw std::runtime_error("Can't make a pipe for Xvfb");

    std::vector<std::string> server_args = {xvfb, "-displayfd", std::to_string(kGuardianDisplayFd),
                                            "-auth", authority, "-nolisten", "tcp",
                                            "-screen", "0", "1280x1024x24"};
    intermediate = ::fork();
    if (intermediate < 0) throw std::runtime_error("Can't start a process for Xvfb");
    if (intermediate == 0) {
      // Own session, so the terminal's signals for the program miss the
      // guardian; the second fork leaves it to be reaped by init.
      ::setsid();
      const pid_t guardian = ::fork();
      if (guardian != 0) ::_exit(guardian < 0 ? 1 : 0);
      const int life = ::fcntl(lifeline[0], F_DUPFD, 10);
      const int report = ::fcntl(display_pipe[1], F_DUPFD, 10);
      ::dup2(life, kGuardianLifeline);
      ::dup2(report, kGuardianDisplayFd);
      // Holding another pipe (an earlier display's lifeline, the caller's
      // output) would keep its reader waiting: keep nothing else.
      ::close_range(kGuardianDisplayFd + 1, UINT_MAX, 0);
      const int null_fd = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
      if (null_fd > 2) ::close(null_fd);
      guard_server(std::move(server_args), folder);
    }
    ::close(display_pipe[1]);
    display_pipe[1] = -1;
    ::close(lifeline[0]);
    lifeline[0] = -1;
    while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
    }

    const int number = read_display_number(display_pipe[0]);
    if (number < 0) throw std::runtime_error("Xvfb did not start");
    const std::string name = ":" + std::to_string(number);
    add_cookie(xauth, authority, name, cookie);
    ::close(display_pipe[0]);
    // The lifeline's write end stays open until this process ends.
    return {name, authority};
  } catch (...) {
    for (int fd : {display_pipe[0], display_pipe[1], lifeline[0], lifeline[1]})
      if (fd >= 0) ::close(fd);
    // Without a guardian the folder is ours to remove; with one, closing the
    // lifeline has it stop the server and remove the folder.
    if (intermediate < 0) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
    throw;
  }
}

}  // namespace internal

std::string start_xvfb() {
  try {
    const internal::XvfbDisplay display = internal::launch_xvfb();
    ::setenv("XAUTHORITY", display.authority_file.c_str(), 1);
    return display.name;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fputs("Can't start Xvfb\n", stderr);
    std::exit(1);
  }
}
