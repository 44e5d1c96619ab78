#include "common/RunProcess.h"

#include "tests/common/support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace {

using velmora_test::TempDir;

// A shell script run through /bin/sh with an explicit argument vector.
std::unique_ptr<RunProcess> run_sh(const std::string& script,
                                   const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"}) {
  return std::make_unique<RunProcess>("/bin/sh", std::vector<std::string>{"sh", "-c", script}, env);
}

// Blocks until the child has exited, without collecting it, so that both
// its streams hold all it wrote followed by their ends.
void wait_for_exit(const RunProcess& p) {
  siginfo_t info;
  while (waitid(P_PID, id_t(p.process_id()), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

// Reads both streams to their ends the way the upload engine does.
struct Drained {
  std::string out, err;
  std::vector<int> order;  // the stream each wait named
};

Drained drain(RunProcess& p, int chunk = 4096) {
  Drained d;
  std::vector<char> buffer(std::size_t(chunk), '\0');
  for (int s; (s = p.wait()) != RunProcess::BOTH_ENDED;) {
    d.order.push_back(s);
    const int n = p.read(RunProcess::Status(s), buffer.data(), chunk);
    (s == RunProcess::STDOUT ? d.out : d.err).append(buffer.data(), std::size_t(n));
  }
  return d;
}

TEST(RunProcess, ChildWritingOnlyToStandardError) {
  auto p = run_sh("printf 'one\\n' >&2; printf 'two\\n' >&2");
  const Drained d = drain(*p);
  EXPECT_EQ(d.err, "one\ntwo\n");
  EXPECT_EQ(d.out, "");
  // Standard error is named until it ends; standard output ends at exit.
  ASSERT_GE(d.order.size(), 2u);
  EXPECT_EQ(d.order.back(), RunProcess::STDOUT);
  EXPECT_EQ(d.order[0], RunProcess::STDERR);
  EXPECT_EQ(p->wait(), RunProcess::BOTH_ENDED);  // at once, again and again
  EXPECT_EQ(p->wait(), RunProcess::BOTH_ENDED);
}

TEST(RunProcess, StandardErrorWinsWhenBothAreReady) {
  auto p = run_sh("printf out; printf err >&2");
  wait_for_exit(*p);
  EXPECT_EQ(p->wait(), RunProcess::STDERR);
  const Drained d = drain(*p);
  EXPECT_EQ(d.out, "out");
  EXPECT_EQ(d.err, "err");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Each stream carries far more than a pipe buffer, written at the same time.
  auto p = run_sh("head -c 3000000 /dev/zero | tr '\\0' e >&2 & "
                  "head -c 2000000 /dev/zero | tr '\\0' o; wait");
  const Drained d = drain(*p, 65536);
  EXPECT_EQ(d.out, std::string(2000000, 'o'));
  EXPECT_EQ(d.err, std::string(3000000, 'e'));
}

TEST(RunProcess, ReadingAStreamThatWaitDidNotNameWarnsAndReads) {
  TempDir dir;
  const std::string go = dir / "go";
  // The child writes to standard error only after the parent's wait.
  auto p = run_sh("printf out; while [ ! -e '" + go + "' ]; do sleep 0.01; done; printf err >&2");
  ASSERT_EQ(p->wait(), RunProcess::STDOUT);
  dir.write("go", "");
  char buffer[16] = {};
  testing::internal::CaptureStdout();
  const int n = p->read(RunProcess::STDERR, buffer, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "RunProcess::read: warning: requested STDERR but no data ready there\n");
  EXPECT_EQ(std::string(buffer, std::size_t(n)), "err");
}

TEST(RunProcess, ReadIstringstreamKeepsTheWholeTextUpToANul) {
  TempDir dir;
  const std::string go = dir / "go";
  auto p = run_sh("printf 'line 1\\nli'; while [ ! -e '" + go + "' ]; do sleep 0.01; done; "
                  "printf 'ne 2\\nab\\0cd'");
  ASSERT_EQ(p->wait(), RunProcess::STDOUT);
  std::istringstream& text = p->read_istringstream(RunProcess::STDOUT, 100);
  EXPECT_EQ(text.str(), "line 1\nli");
  std::string line;
  ASSERT_TRUE(std::getline(text, line));
  EXPECT_EQ(line, "line 1");
  text.str("li");  // the incomplete line goes back
  dir.write("go", "");
  wait_for_exit(*p);
  ASSERT_EQ(p->wait(), RunProcess::STDERR);  // its end
  ASSERT_EQ(p->wait(), RunProcess::STDERR);
  EXPECT_EQ(p->read(RunProcess::STDERR, &line[0], 0), 0);
  ASSERT_EQ(p->wait(), RunProcess::STDOUT);
  std::istringstream& more = p->read_istringstream(RunProcess::STDOUT, 100);
  EXPECT_EQ(more.str(), "line 2\nab");  // the bytes after the NUL are dropped
  EXPECT_TRUE(std::getline(more, line));
  EXPECT_EQ(line, "line 2");
}

TEST(RunProcess, ProgramThatCannotRun) {
  TempDir dir;
  const std::string plain = dir.write("plain", "not a program");
  for (const std::string& path : {std::string("/no/such/program"), plain, dir.path()}) {
    char name[] = "prog";
    char* argv[] = {name, nullptr};
    try {
      RunProcess p(path.c_str(), argv);
      ADD_FAILURE() << "started " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Can't run " + path);
    }
  }
  // The failed children were collected and this process goes on.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  auto p = run_sh("printf fine");
  EXPECT_EQ(drain(*p).out, "fine");
}

TEST(RunProcess, ArgumentsAndEnvironmentAreExactlyThoseGiven) {
  // No shell between: metacharacters reach the program as they are.
  RunProcess echo("/bin/echo", std::vector<std::string>{"echo", "a; rm -rf x", "$HOME", "`id`"},
                  std::vector<std::string>{});
  EXPECT_EQ(drain(echo).out, "a; rm -rf x $HOME `id`\n");

  auto env = run_sh("printf '%s|%s' \"$ONLY\" \"${HOME-unset}\"", {"ONLY=this"});
  EXPECT_EQ(drain(*env).out, "this|unset");

  ::setenv("VELMORA_TEST_DROP", "1", 1);
  const std::vector<std::string> kept = current_environment_without({"VELMORA_TEST_DROP", "X"});
  ::unsetenv("VELMORA_TEST_DROP");
  for (const std::string& entry : kept) EXPECT_NE(entry.rfind("VELMORA_TEST_DROP=", 0), 0u);
  EXPECT_FALSE(kept.empty());

  // With no environment given, the child inherits this process's.
  ::setenv("VELMORA_TEST_KEEP", "inherited", 1);
  char sh[] = "sh", c[] = "-c", script[] = "printf %s \"$VELMORA_TEST_KEEP\"";
  char* argv[] = {sh, c, script, nullptr};
  RunProcess inherit("/bin/sh", argv);
  ::unsetenv("VELMORA_TEST_KEEP");
  EXPECT_EQ(drain(inherit).out, "inherited");
}

TEST(RunProcess, ChildStillRunningIsKilledAndCollected) {
  pid_t pid;
  {
    auto p = run_sh("exec sleep 60");
    pid = p->process_id();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Collected: no zombie is left behind.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcess, ChildThatEndedBeforeTheDestructorIsCollected) {
  pid_t pid;
  {
    auto p = run_sh("exit 3");
    pid = p->process_id();
    drain(*p);
    wait_for_exit(*p);
  }
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
