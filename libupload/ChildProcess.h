// A child process whose standard output and standard error the parent reads
// through two pipes: posix_spawn with an explicit argument vector and
// environment (never a shell), standard input from /dev/null, every other
// descriptor closed in the child, exec failures reported to the parent, poll
// over both pipes, and the child killed and reaped on destruction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora::internal {

class ChildProcess {
 public:
  enum Stream { STDOUT = 0, STDERR = 1 };
  // What wait() found.
  enum Ready { READY_STDOUT = 0, READY_STDERR = 1, ENDED = 2, TIMED_OUT = 3 };

  // Starts path with argv (argv[0] included) and exactly the environment env
  // ("NAME=value" entries). Throws std::runtime_error naming the program when
  // it cannot be started (missing, not executable, no resources).
  ChildProcess(std::string const& path, std::vector<std::string> const& argv,
               std::vector<std::string> const& env);
  ~ChildProcess();
  ChildProcess(ChildProcess const&) = delete;
  ChildProcess& operator=(ChildProcess const&) = delete;

  // Blocks until a stream has data (standard error first when both have), or
  // until timeout_ms passes (negative: no time-out). A stream found at its
  // end is closed; ENDED when both have ended.
  Ready wait(int timeout_ms = -1);
  // Reads up to size bytes; at the stream's end closes it and returns 0.
  // Throws std::runtime_error on a read error.
  std::size_t read(Stream stream, char* buf, std::size_t size);
  bool ended(Stream stream) const { return m_fd[stream] < 0; }

  // The current environment without the given variable names: the explicit
  // environment for a child that must not inherit them.
  static std::vector<std::string> environment_without(std::vector<std::string> const& names);

 private:
  pid_t m_pid = -1;
  int m_fd[2] = {-1, -1};
};

}  // namespace velmora::internal
