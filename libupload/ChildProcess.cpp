// Child process with two output pipes on posix_spawn.
#include "libupload/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velmora::internal {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Closes the descriptor if it is open and sets it to -1, so a second call does nothing; ended()
// treats -1 as a closed stream.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Builds the null-terminated char* array that posix_spawn needs; the pointers point into strings,
// which must stay alive and unchanged while the result is used.
std::vector<char*> pointers(std::vector<std::string> const& strings) {
  std::vector<char*> result;
  for (auto const& s : strings) result.push_back(const_cast<char*>(s.c_str()));
  result.push_back(nullptr);
  return result;
}

// Owns the descriptors and spawn objects while the child is being started.
struct SpawnSetup {
  // Read end [0] and write end [1] of each pipe; -1 while not open.
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  bool actions_ready = false;
  posix_spawnattr_t attributes;
  bool attributes_ready = false;
  // Runs on every exit from the constructor, whether it throws or not: it closes the write ends,
  // which the parent never keeps, and any read end not yet handed to the object, and it destroys
  // each spawn object only if its init succeeded.
  ~SpawnSetup() {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

ChildProcess::ChildProcess(std::string const& path, std::vector<std::string> const& argv,
                           std::vector<std::string> const& env) {
  // Errors from pipe2 arrive in errno, and those from the posix_spawn functions as their return
  // code; both are passed in as error.
  auto fail = [&](char const* what, int error) {
    throw std::runtime_error("Cannot run " + path + ": " + what + ": " + errno_text(error));
  };
  SpawnSetup setup;
  // Close-on-exec: only the ends the child gets by dup2 survive in it.
  if (::pipe2(setup.out, O_CLOEXEC) != 0 || ::pipe2(setup.err, O_CLOEXEC) != 0)
    fail("pipe", errno);
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) fail("posix_spawn_file_actions_init", rc);
  setup.actions_ready = true;
  // In the child, fd 0 comes from /dev/null and fd 1 and 2 are the pipes' write ends; every
  // descriptor from 3 up is closed, the original pipe ends included.
  if ((rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, setup.out[1], 1)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, setup.err[1], 2)) != 0 ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0)
    fail("posix_spawn_file_actions", rc);
  // The child starts with no signal blocked and SIGPIPE at its default, whatever
  // the calling thread had.
  if ((rc = posix_spawnattr_init(&setup.attributes)) != 0) fail("posix_spawnattr_init", rc);
  setup.attributes_ready = true;
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  if ((rc = posix_spawnattr_setsigmask(&setup.attributes, &no_signals)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&setup.attributes, &default_signals)) != 0 ||
      (rc = posix_spawnattr_setflags(&setup.attributes,
                                     POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0)
    fail("posix_spawnattr", rc);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  // glibc's posix_spawn reports a failed exec as its result.
  rc = ::posix_spawn(&m_pid, path.c_str(), &setup.actions, &setup.attributes, args.data(), envp.data());
  if (rc != 0) {
    m_pid = -1;
    fail("exec", rc);
  }
  // Ownership of the read ends moves to the object, and clearing them in setup keeps its
  // destructor from closing them. The write ends stay in setup and are closed there, so the
  // parent's reads see end of file once the child exits.
  m_fd[STDOUT] = setup.out[0];
  m_fd[STDERR] = setup.err[0];
  setup.out[0] = setup.err[0] = -1;
}

ChildProcess::~ChildProcess() {
  close_fd(m_fd[STDOUT]);
  close_fd(m_fd[STDERR]);
  // Kills the child even if it has already exited, then reaps it so no zombie is left; waitpid is
  // retried when a signal interrupts it.
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Each pass polls only the streams still open. A stream that reports only hang-up or an error is
// closed and the loop polls again, so ENDED comes only after both descriptors are closed.
ChildProcess::Ready ChildProcess::wait(int timeout_ms) {
  for (;;) {
    if (ended(STDOUT) && ended(STDERR)) return ENDED;
    pollfd fds[2];
    Stream streams[2];
    nfds_t n = 0;
    // Standard error is placed first, so its readiness wins when both streams have data.
    for (Stream stream : {STDERR, STDOUT})
      if (!ended(stream)) {
        streams[n] = stream;
        fds[n++] = {m_fd[stream], POLLIN, 0};
      }
    // The full timeout starts again on each pass, including after EINTR or a closed stream, so the
    // total wait can exceed timeout_ms.
    int const rc = ::poll(fds, n, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed: " + errno_text(errno));
    }
    if (rc == 0) return TIMED_OUT;
    // Data first (standard error before standard output); a pipe that only
    // reports its end is closed here, so ENDED means both have ended.
    for (nfds_t i = 0; i < n; ++i)
      if (fds[i].revents & POLLIN) return streams[i] == STDERR ? READY_STDERR : READY_STDOUT;
    for (nfds_t i = 0; i < n; ++i)
      if (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) close_fd(m_fd[streams[i]]);
  }
}

// Returns 0 both for a stream that is already closed and at end of file; a 0 means there is
// nothing more to read.
std::size_t ChildProcess::read(Stream stream, char* buf, std::size_t size) {
  if (ended(stream)) return 0;
  for (;;) {
    ssize_t const n = ::read(m_fd[stream], buf, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      close_fd(m_fd[stream]);
      return 0;
    }
    if (errno == EINTR) continue;
    // errno is saved before close_fd, which may change it.
    int const error = errno;
    close_fd(m_fd[stream]);
    throw std::runtime_error("Reading from child process failed: " + errno_text(error));
  }
}

// Keeps each entry whose NAME (the text before the first '=', or the whole entry when there is
// none) exactly matches none of names, case-sensitively. With names {"HOME"}, "HOME=/x" is dropped
// and "HOMEDIR=/y" is kept.
std::vector<std::string> ChildProcess::environment_without(std::vector<std::string> const& names) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string const text = *entry;
    std::string const name = text.substr(0, text.find('='));
    bool drop = false;
    for (auto const& n : names) drop = drop || n == name;
    if (!drop) result.push_back(text);
  }
  return result;
}

}  // namespace velmora::internal
