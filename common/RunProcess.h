// A child process whose standard output and standard error the caller reads
// as two streams, waiting on both at once (poll), so that a child writing much
// to both never blocks on a full pipe.
//
// The program is started with fork and execve: an explicit path, argument
// vector and environment, never a shell nor a search along "PATH". A program
// that cannot be started makes the constructor throw std::runtime_error
// "Can't run " + path (the child reports the failure through a close-on-exec
// pipe). The destructor kills the child if it still runs and collects it.
//
// Usage: loop { s = wait(); if (s == 2) break; read(s, ...) }.
// A RunProcess belongs to one thread.
#pragma once

#include <sys/types.h>

#include <sstream>
#include <string>
#include <vector>

class RunProcess {
public:
  enum Status { STDOUT = 0, STDERR = 1 };
  // What wait() returns once both streams have ended.
  static constexpr int BOTH_ENDED = 2;

  // Starts `path` with `argv` (null-terminated, argv[0] by convention the
  // program's name) and the environment `envp` (null-terminated), or this
  // process's environment when `envp` is null.
  RunProcess(const char* path, char* const* argv, char* const* envp = nullptr);
  // The same with texts: `env` holds "NAME=value" entries.
  RunProcess(const std::string& path, const std::vector<std::string>& argv,
             const std::vector<std::string>& env);
  ~RunProcess();
  RunProcess(const RunProcess&) = delete;
  RunProcess& operator=(const RunProcess&) = delete;

  // Blocks until an open stream has data or has ended; STDERR wins when both
  // are ready. BOTH_ENDED at once when both streams have ended.
  int wait();
  // Up to `size` bytes of that stream (one read); 0 at its end, when the
  // stream is closed and marked ended. Reading a stream that the last wait()
  // did not name prints a warning line and reads all the same.
  int read(Status stream, char* buffer, int size);
  // Reads up to `size` bytes of that stream (up to a NUL among them) onto
  // the text kept for it, and hands back that stream rewound onto its whole
  // text. A caller that consumed part of it sets its text to the rest.
  std::istringstream& read_istringstream(Status stream, int size);

  pid_t process_id() const { return m_process_id; }

private:
  void start(const char* path, char* const* argv, char* const* envp);

  pid_t m_process_id = 0;
  bool m_open[2] = {true, true};
  int m_outin_fd = -1;
  int m_errin_fd = -1;
  bool m_ready[2] = {false, false};
  std::istringstream m_text[2];
};

// This process's environment ("NAME=value" entries) without the variables
// named in `names`: the environment for a child that must not inherit them.
std::vector<std::string> current_environment_without(const std::vector<std::string>& names);
