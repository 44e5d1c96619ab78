// Child process with both output streams read through pipes and poll.
//
// Between fork and exec the child runs only async-signal-safe calls
// (sigprocmask, dup2, close, execve, write, _exit): the parent runs other
// threads, and a lock held by one of them at fork time would never be freed
// in the child. Everything the child needs is built before fork.
#include "common/RunProcess.h"

#include "common/AbortHandler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

const char kExecFailed[] = "RunProcess: execv failed";

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A close-on-exec pipe whose ends lie above the standard descriptors, so
// that the child's dup2 onto 1 and 2 can never overwrite one of them.
bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    ::close(fds[i]);
    fds[i] = moved;
  }
  if (fds[0] < 0 || fds[1] < 0) {
    close_quietly(fds[0]);
    close_quietly(fds[1]);
    return false;
  }
  return true;
}

ssize_t read_retrying(int fd, void* buffer, size_t size) {
  ssize_t n;
  do n = ::read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

void reap(pid_t pid) {
  // A child collected already, or auto-reaped, answers ECHILD: nothing to do.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// In the child, after fork: async-signal-safe calls only. Never returns.
[[noreturn]] void run_child(const char* path, char* const* argv, char* const* envp,
                            const int out_pipe[2], const int err_pipe[2], int report_fd) {
  // Start the program with no signal blocked, whatever the forking thread blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = 0;
  if (::dup2(out_pipe[1], STDOUT_FILENO) < 0 || ::dup2(err_pipe[1], STDERR_FILENO) < 0) {
    error = errno;
  } else {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::execve(path, argv, envp);
    error = errno;
    ssize_t ignored = ::write(STDOUT_FILENO, kExecFailed, sizeof kExecFailed - 1);
    (void)ignored;
  }
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

RunProcess::RunProcess(const char* path, char* const* argv, char* const* envp) {
  start(path, argv, envp ? envp : environ);
}

RunProcess::RunProcess(const std::string& path, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env) {
  auto pointers = [](const std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (const std::string& text : texts) result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
  };
  std::vector<char*> args = pointers(argv), vars = pointers(env);
  start(path.c_str(), args.data(), vars.data());
}

void RunProcess::start(const char* path, char* const* argv, char* const* envp) {
  const std::string failure = std::string("Can't run ") + path;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe, report_pipe}) {
      close_quietly(p[0]);
      close_quietly(p[1]);
      p[0] = p[1] = -1;
    }
  };
  if (!make_pipe(out_pipe) || !make_pipe(err_pipe) || !make_pipe(report_pipe)) {
    close_all();
    throw std::runtime_error(failure);
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    close_all();
    throw std::runtime_error(failure);
  }
  if (pid == 0) run_child(path, argv, envp, out_pipe, err_pipe, report_pipe[1]);

  // The report pipe closes at a successful exec and carries errno otherwise.
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(report_pipe[1]);
  out_pipe[1] = err_pipe[1] = report_pipe[1] = -1;
  int error = 0;
  const ssize_t reported = read_retrying(report_pipe[0], &error, sizeof error);
  if (reported != 0) {
    close_all();
    reap(pid);
    throw std::runtime_error(failure);
  }
  ::close(report_pipe[0]);

  m_process_id = pid;
  m_outin_fd = out_pipe[0];
  m_errin_fd = err_pipe[0];
}

RunProcess::~RunProcess() {
  if (m_process_id > 0) {
    // The child stays a zombie until collected here, so the kill reaches it
    // (ESRCH only if someone else collected it already).
    const int killed = ::kill(m_process_id, SIGKILL);
    VELMORA_ASSERT(killed == 0 || errno == ESRCH);
  }
  if (m_open[STDOUT]) ::close(m_outin_fd);
  if (m_open[STDERR]) ::close(m_errin_fd);
  if (m_process_id > 0) reap(m_process_id);
}

int RunProcess::wait() {
  if (!m_open[STDOUT] && !m_open[STDERR]) return BOTH_ENDED;
  struct pollfd fds[2];
  Status streams[2];
  nfds_t count = 0;
  for (Status s : {STDOUT, STDERR}) {
    if (!m_open[s]) continue;
    fds[count].fd = s == STDOUT ? m_outin_fd : m_errin_fd;
    fds[count].events = POLLIN;
    fds[count].revents = 0;
    streams[count++] = s;
  }
  int nready;
  do nready = ::poll(fds, count, -1);
  while (nready < 0 && errno == EINTR);
  VELMORA_ASSERT(nready>0 && nready<=2);
  // End of stream (POLLHUP) and errors count as ready: the read then ends it.
  m_ready[STDOUT] = m_ready[STDERR] = false;
  for (nfds_t i = 0; i < count; ++i) m_ready[streams[i]] = fds[i].revents != 0;
  return m_ready[STDERR] ? STDERR : STDOUT;
}

int RunProcess::read(Status stream, char* buffer, int size) {
  VELMORA_ASSERT(stream == STDOUT || stream == STDERR);
  if (!m_open[stream]) return 0;
  if (!m_ready[stream]) {
    std::printf("RunProcess::read: warning: requested %s but no data ready there\n",
                stream == STDOUT ? "STDOUT" : "STDERR");
    std::fflush(stdout);
  }
  int& fd = stream == STDOUT ? m_outin_fd : m_errin_fd;
  const ssize_t n = read_retrying(fd, buffer, size_t(size > 0 ? size : 0));
  if (n > 0) return int(n);
  const int closed = ::close(fd);
  VELMORA_ASSERT(closed == 0);
  fd = -1;
  m_open[stream] = false;
  return 0;
}

std::istringstream& RunProcess::read_istringstream(Status stream, int size) {
  VELMORA_ASSERT(stream == STDOUT || stream == STDERR);
  const int nbytes_wanted = size;
  std::vector<char> buffer(std::size_t(nbytes_wanted) + 1);
  const int nbytes_read = read(stream, buffer.data(), nbytes_wanted);
  VELMORA_ASSERT(nbytes_read >= 0 && nbytes_read <= nbytes_wanted);
  buffer[std::size_t(nbytes_read)] = '\0';
  std::istringstream& text = m_text[stream];
  text.str(text.str() + buffer.data());
  text.clear();
  return text;
}

std::vector<std::string> current_environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    bool dropped = false;
    for (const std::string& name : names)
      dropped = dropped || text.compare(0, name.size() + 1, name + "=") == 0;
    if (!dropped) result.push_back(text);
  }
  return result;
}
