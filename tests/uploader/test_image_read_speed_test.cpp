// Tests of the diagnostic commands: the memory test reports its count, which
// follows an address-space limit, the read-speed test reports the seven
// stopwatches and writes only into the scratch folder, the profiling loops
// read exactly 50 times and only after a line on standard input, the log
// stress test keeps its lines whole, and a missing test picture is an error.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vw/Core/Stopwatch.h>

#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/ToolRun.h"
#include "uploader/test_image_read_speed.h"

namespace fs = std::filesystem;

namespace {

using velmora_test::ScopedEnv;
using velmora_test::TempDir;
using velmora_test::ToolRun;

// The program under test, whose path is built from the string macro VELMORA_BINARY_DIR that must
// be defined when this file is compiled.
const std::string kVelmora = VELMORA_BINARY_DIR "/uploader/velmora";

// Starts velmora in `dir` with HOME and TMPDIR below it, on the offscreen
// platform.
pid_t start_velmora(const std::vector<std::string>& args, const TempDir& dir,
                    std::vector<std::pair<std::string, std::string>> environment = {},
                    const std::function<void()>& in_child = {}) {
  // The folders are made before the fork because start_tool's child exits with status 126 when it
  // cannot enter its working folder.
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "cwd");
  // These are appended after the caller's variables, and start_tool sets them in order with
  // overwriting, so HOME, TMPDIR and the platform always win over a caller-given value of the same
  // name.
  environment.push_back({"HOME", dir / "home"});
  environment.push_back({"TMPDIR", dir / "tmp"});
  environment.push_back({"QT_QPA_PLATFORM", "offscreen"});
  // The working folder is "cwd", but out.txt and err.txt go into the test folder itself, so the
  // program's own output never shows up among the files below "cwd".
  return velmora_test::start_tool(kVelmora, args, dir / "cwd", dir.path(), environment, in_child);
}

// Blocks until the program ends, then returns its status and both outputs.
ToolRun run_velmora(const std::vector<std::string>& args, const TempDir& dir,
                    std::vector<std::pair<std::string, std::string>> environment = {},
                    const std::function<void()>& in_child = {}) {
  return velmora_test::finish_tool(start_velmora(args, dir, std::move(environment), in_child),
                                   dir.path());
}

// Every file below `folder`, relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  // The iterator throws when the folder does not exist, so a missing folder fails the test instead
  // of counting as empty.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), folder).string());
  return files;
}

// Returns the number from the first report line, e.g. 1536 for "RAM test: allocated 1536
// megabytes\n", or -1 when no such line with its newline is there.
int allocated_megabytes(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("RAM test: allocated ([0-9]+) megabytes\n"))) return -1;
  return std::stoi(m[1]);
}

// Under an address-space limit of 2 GB: without one the loop gets all 100000
// blocks (overcommitted), which takes over half a minute of page faults.
TEST(DiagnosticsProcess, TheMemoryTestFollowsTheAddressSpaceLimitAndLogsItsBatchDialog) {
  TempDir dir;
  // in_child runs in the forked child after the chdir and before execv, so the limit holds for the
  // program itself.
  const ToolRun run = run_velmora({"--test-ram-avail", "--batch-mode"}, dir, {}, [] {
    // 2000000000 bytes is about 1907 MiB of address space, and the program's own mappings take
    // part of it, which is why the count must stay below 2000.
    const rlimit limit{2000000000, 2000000000};
    setrlimit(RLIMIT_AS, &limit);
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Testing maximum RAM availability\n"), std::string::npos) << run.err;
  const int megabytes = allocated_megabytes(run.err);
  EXPECT_GT(megabytes, 0) << run.err;
  EXPECT_LT(megabytes, 2000);
  // The log folder lies below the HOME that start_velmora sets, and this run must have written
  // exactly one file there.
  const std::vector<std::string> logs = files_below(dir / "home/Velmoras/Logs");
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = velmora_test::read_file(fs::path(dir / "home/Velmoras/Logs") / logs[0]);
  // The expected text names the call site main.cpp:143, so this check follows that line of
  // main.cpp.
  EXPECT_NE(log.find("**** BATCH-MODE DIALOG ****\nLocation: main.cpp:143 in function "
                     "test_ram_avail\nTitle: RAM Allocation Results\n"
                     "Message: RAM test: allocated " + std::to_string(megabytes) + " megabytes\n"),
            std::string::npos)
      << log;
}

TEST(DiagnosticsProcess, TheReadSpeedTestReportsSevenStopwatchesAndWritesOnlyIntoScratch) {
  TempDir dir;
  const ToolRun run = run_velmora({"--test-image-read-speed"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* name :
       {"first vw::read_image jpeg rgba8", "vw::read_image jpeg rgba8", "vw::read_image jpeg rgb8",
        "first vw::read_image tiff rgba8", "read vw::read_image tiff rgba8",
        "read vw::read_image tiff rgb8", "libjpeg read rgb8"})
    EXPECT_NE(run.err.find(name), std::string::npos) << name << "\n" << run.err;
  // With output kept in the test folder, any file below "cwd" or "home" would come from the
  // program.
  EXPECT_TRUE(files_below(dir / "cwd").empty());
  EXPECT_TRUE(files_below(dir / "home").empty());
  const std::vector<std::string> written = files_below(dir / "tmp");
  ASSERT_EQ(written.size(), 1u);
  // The only file allowed is foo2.tif inside one scratch folder under TMPDIR.
  EXPECT_TRUE(std::regex_match(written[0], std::regex("velmora-scratch-[^/]+/foo2\\.tif"))) << written[0];
}

TEST(DiagnosticsProcess, AMissingTestPictureIsAnError) {
  for (const char* option : {"--test-image-read-speed", "--profile-vw-read-image-jpeg-rgb8"}) {
    SCOPED_TRACE(option);
    TempDir dir;
    fs::create_directory(dir / "resources");
    // VELMORA_RESOURCES points at an empty folder, so the picture is missing for each option.
    const ToolRun run = run_velmora({option}, dir, {{"VELMORA_RESOURCES", dir / "resources"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("The test picture " + dir / "resources/diagnostics/test.jpg" + " is missing"),
              std::string::npos)
        << run.err;
  }
  // Second case: the picture exists but cannot be decoded, which must also end with status 1.
  TempDir dir;
  fs::create_directories(dir / "resources/diagnostics");
  dir.write("resources/diagnostics/test.jpg", "not a JPEG");
  const ToolRun run = run_velmora({"--test-image-read-speed"}, dir, {{"VELMORA_RESOURCES", dir / "resources"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Image read speed test: "), std::string::npos) << run.err;
}

TEST(DiagnosticsProcess, TheLogStressTestKeepsItsLinesWhole) {
  TempDir dir;
  fs::create_directories(dir / "cwd");
  // An earlier log is left in place; the check that the new log begins with "Starting..." shows it
  // was replaced rather than appended to.
  dir.write("cwd/vw_log", "an earlier run's log\n");
  // Started without waiting, since the test stops the program itself with SIGKILL.
  const pid_t pid = start_velmora({"--excessive-log"}, dir);
  // Until both kinds of line are there (about a second on an idle machine).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string log;
  for (;;) {
    log = velmora_test::read_file(dir / "cwd/vw_log");
    if (log.find("Main\n") != std::string::npos && log.find("[Time ") != std::string::npos &&
        log.size() > 100000)
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log.substr(0, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  velmora_test::finish_tool(pid, dir.path());
  log = velmora_test::read_file(dir / "cwd/vw_log");
  ASSERT_EQ(log.rfind("Starting...\n", 0), 0u) << log.substr(0, 400);
  // Even cut off by SIGKILL, the file ends in a newline, so no line was written half.
  ASSERT_EQ(log.back(), '\n');
  // A stats line holds eight digits, a dash and six digits, then the RAM usage and peak in MB.
  const std::regex stats("\\[Time [0-9]{8}-[0-9]{6}, RAM usage [0-9.]+ MB, peak [0-9.]+ MB\\]");
  // The 12 characters of "Starting...\n" are skipped before the lines are counted.
  std::istringstream lines(log.substr(12));
  std::string line;
  int main_lines = 0, stats_lines = 0, other = 0;
  while (std::getline(lines, line)) {
    if (line == "Main")
      ++main_lines;
    else if (std::regex_match(line, stats))
      ++stats_lines;
    else if (++other < 5)
      ADD_FAILURE() << "not a whole line: '" << line << "'";
  }
  EXPECT_EQ(other, 0);
  EXPECT_GT(main_lines, 0);
  EXPECT_GT(stats_lines, 0);
}

// The profiling loops run in-process, so their stopwatches can be counted.
TEST(Diagnostics, EachProfilingLoopReadsFiftyTimesAfterALineOnStandardInput) {
  struct Loop {
    int (*routine)();
    const char* first;
    const char* timed;
  };
  for (const Loop& loop : {Loop{profile_vw_read_image_jpeg_rgb8, "first vw::read_image jpeg rgb8",
                                "vw::read_image jpeg rgb8"},
                           Loop{profile_vw_read_image_jpeg_rgba8, "first vw::read_image jpeg rgba8",
                                "vw::read_image jpeg rgba8"}}) {
    SCOPED_TRACE(loop.timed);
    // Resetting keeps the counts of the first loop from carrying into the second.
    vw::global_stopwatch_set().reset_all();
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    // File descriptor 0 is swapped for the read end of the pipe, and the old one kept to restore
    // it afterwards.
    const int saved_stdin = ::dup(0);
    ::dup2(input[0], 0);
    ::close(input[0]);
    // Clears end-of-file or error flags that the C stream may still hold from earlier reads of the
    // old descriptor.
    std::clearerr(stdin);
    int status = -1;
    // status is written by the thread and read only after the join.
    std::thread runner([&] { status = loop.routine(); });
    auto first = vw::global_stopwatch_set().get(loop.first);
    auto timed = vw::global_stopwatch_set().get(loop.timed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the warm-up stopwatch has one finished event, or until 60 seconds have passed.
    while ((first->num_events() < 1 || first->is_running()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(first->num_events(), 1u);
    // The warm-up read is done and the loop waits for its line.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(timed->num_events(), 0u);
    // A single newline is the line that releases the timed loop.
    ASSERT_EQ(::write(input[1], "\n", 1), 1);
    // The join comes before stdin is restored, so the routine never reads from the test process's
    // own standard input.
    runner.join();
    ::close(input[1]);
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(first->num_events(), 1u);
    // The timed loop reads 50 times, each read adding one event.
    EXPECT_EQ(timed->num_events(), 50u);
  }
}

}  // namespace
