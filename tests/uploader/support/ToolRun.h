// Test helper: runs a command-line tool of the build as a child process, in
// a chosen folder, with an empty standard input and its output kept in files.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmora_test {

struct ToolRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

inline std::string read_file(std::filesystem::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts program with the arguments in the folder cwd, with the variables of
// environment added; standard output and error go to "out.txt" and
// "err.txt" in the folder io. `in_child` runs in the child right before the
// program starts (a resource limit, say).
inline pid_t start_tool(std::string const& program, std::vector<std::string> const& args,
                        std::filesystem::path const& cwd, std::filesystem::path const& io,
                        std::vector<std::pair<std::string, std::string>> const& environment = {},
                        std::function<void()> const& in_child = {}) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::filesystem::path out = io / "out.txt", err = io / "err.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (auto const& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (in_child) in_child();
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for the tool started with start_tool and collects its output.
inline ToolRun finish_tool(pid_t pid, std::filesystem::path const& io) {
  ToolRun run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(io / "out.txt");
  run.err = read_file(io / "err.txt");
  return run;
}

}  // namespace velmora_test
