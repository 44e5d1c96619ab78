/*
 * Checks that a child process started from a program path, an argument list and an environment
 * gets the arguments and environment unchanged. It also checks that the child's output and error
 * streams can be read until both end, that a missing program fails with its path in the error, and
 * that destroying the object does not wait for a long-running child. The drain helper loops on
 * wait() and reads from whichever stream it reports until wait() returns ENDED.
 */
#include "libupload/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace velmora::internal {
namespace {

// Reads both streams to their end.
std::pair<std::string, std::string> drain(ChildProcess& child) {
  std::string out, err;
  char buf[256];
  for (;;) {
    // Any ready value other than READY_STDERR is read from standard output.
    ChildProcess::Ready const ready = child.wait();
    if (ready == ChildProcess::ENDED) break;
    auto const stream = ready == ChildProcess::READY_STDERR ? ChildProcess::STDERR : ChildProcess::STDOUT;
    // A read can return fewer bytes than the buffer holds, so only the n bytes returned are
    // appended.
    std::size_t const n = child.read(stream, buf, sizeof buf);
    (stream == ChildProcess::STDERR ? err : out).append(buf, n);
  }
  return {out, err};
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedAndBothStreamsAreRead) {
  // Shell syntax in an argument stays text: there is no shell in between.
  ChildProcess child("/bin/sh", {"sh", "-c", "printf '%s|' \"$@\"; echo oops >&2", "sh", "a b", "$(id)", ";ls"},
                     {"PATH=/usr/bin:/bin"});
  auto const [out, err] = drain(child);
  // sh takes the fourth argument as $0, so "$@" holds the last three. printf repeats its format
  // once per argument, which gives three pipe-terminated pieces with the space, $(id) and ;ls
  // passed through as plain text.
  EXPECT_EQ(out, "a b|$(id)|;ls|");
  EXPECT_EQ(err, "oops\n");
  EXPECT_TRUE(child.ended(ChildProcess::STDOUT));
  EXPECT_TRUE(child.ended(ChildProcess::STDERR));
}

TEST(ChildProcess, EnvironmentIsExactlyTheOneGiven) {
  ChildProcess child("/usr/bin/env", {"env"}, {"ONLY=this"});
  EXPECT_EQ(drain(child).first, "ONLY=this\n");

  // The variable is set only while the list is built, so the test leaves the process environment
  // as it found it.
  setenv("VELMORA_TEST_DROP_ME", "1", 1);
  auto const env = ChildProcess::environment_without({"VELMORA_TEST_DROP_ME"});
  unsetenv("VELMORA_TEST_DROP_ME");
  // rfind with position 0 is a prefix test: no entry may begin with the dropped name and its
  // equals sign.
  for (auto const& entry : env) EXPECT_NE(entry.rfind("VELMORA_TEST_DROP_ME=", 0), 0u);
}

TEST(ChildProcess, MissingProgramFailsToStartWithItsPath) {
  try {
    ChildProcess child("/nonexistent/program", {"program"}, {});
    FAIL() << "expected an error";
  } catch (std::runtime_error const& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/program"), std::string::npos) << e.what();
  }
}

TEST(ChildProcess, DestroyingKillsARunningChild) {
  auto const start = std::chrono::steady_clock::now();
  {
    ChildProcess child("/bin/sleep", {"sleep", "30"}, {});
    EXPECT_EQ(child.wait(50), ChildProcess::TIMED_OUT);
  }
  // Ten seconds is well under the sleep's 30, so passing shows that leaving the scope ended the
  // child instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velmora::internal
