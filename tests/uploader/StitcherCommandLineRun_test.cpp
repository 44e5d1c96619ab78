// Tests of the stitcher's command line through the velmora program, run as a
// child process with a temporary HOME: "--help" writes only the usage text
// and shows no window, rejected lines end with their message and status 1
// and leave an existing project alone, a stitched project named on the line
// is uploaded at once to the stand-in service with the password read from
// standard input and masked in the log, and a batch stitch of a rendered
// shoot leaves the finished project or ends at an incomplete grid.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "StandinServer.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/PyramidFiles.h"
#include "tests/uploader/support/ToolRun.h"
#include "tests/velmora-common/support/GeneratedShoot.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;

namespace {

using velmora_test::TempDir;
using velmora_test::ToolRun;

// Joins the build-time VELMORA_BINARY_DIR prefix to the program's path by literal concatenation;
// every run in this file starts this binary.
const std::string kVelmora = VELMORA_BINARY_DIR "/uploader/velmora";

// Substring test used for all output and log checks; an empty part always counts as found, since
// find then returns 0.
bool contains(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

// Runs velmora in dir with HOME there; standard input from the file `input`
// when given. Without `display` the run has no X display.
ToolRun run_velmora(std::vector<std::string> const& args, TempDir const& dir, bool display = false,
                    std::string const& input = "") {
  // HOME and XDG_RUNTIME_DIR both point at the test's directory, so the settings and logs the
  // program keeps under HOME land where logs_in and the tests read them.
  std::vector<std::pair<std::string, std::string>> environment = {{"HOME", dir.path()},
                                                                   {"XDG_RUNTIME_DIR", dir.path()}};
  // Cleared in this process before start_tool runs, so a value from the test's own environment
  // cannot move the settings away from HOME; the help test relies on this when it writes
  // HOME/.config/Velmora/Velmora.conf.
  velmora_test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  // Also cleared before the start, so the only password a run can see comes from its arguments or
  // its standard input.
  velmora_test::ScopedEnv password("VELMORA_UPLOAD_PASSWORD", nullptr);
  // With display, the current DISPLAY is kept. Without it, DISPLAY is cleared, which lets the help
  // and rejected-line tests show that they run with no X display at all.
  velmora_test::ScopedEnv no_display("DISPLAY", display ? std::getenv("DISPLAY") : nullptr);
  velmora_test::ScopedEnv platform("QT_QPA_PLATFORM", display ? "xcb" : nullptr);
  // The lambda replaces descriptor 0 of the process it runs in with the input file. An empty input
  // leaves standard input as it is.
  const pid_t pid = velmora_test::start_tool(kVelmora, args, dir.path(), dir.path(), environment, [&input] {
    if (input.empty()) return;
    const int fd = open(input.c_str(), O_RDONLY);
    dup2(fd, 0);
  });
  // The result carries the exit status and the out and err text that the tests compare.
  return velmora_test::finish_tool(pid, dir.path());
}

// Lists the files in HOME's Velmoras/Logs. A missing directory gives an empty list instead of the
// exception that directory_iterator would throw.
std::vector<fs::path> logs_in(TempDir const& dir) {
  std::vector<fs::path> logs;
  if (fs::is_directory(dir / "Velmoras/Logs"))
    for (auto const& entry : fs::directory_iterator(dir / "Velmoras/Logs")) logs.push_back(entry.path());
  return logs;
}

// "--bogus" comes after "--help", so status 0 shows that help ends the reading before an unknown
// option can be rejected.
TEST(StitcherCommandLineRun, HelpWritesTheUsageTextOnlyAndNeedsNoWindow) {
  TempDir dir;
  const ToolRun run = run_velmora({"--help", "--bogus"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  // The usage text goes to standard error only.
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(contains(run.err, "\nUsage:\nstitch [options] [pananoramaname.velmora]\n\nOptions:\n")) << run.err;
  EXPECT_TRUE(contains(run.err, "--ncols N   Set # of cols.  Used instead of --nrows when using --rowfirst\n"));
  // No complaint about a missing X display, although the run has none.
  EXPECT_FALSE(contains(run.err, "X display"));  // no window was asked for
  // A help run creates no log directory.
  EXPECT_TRUE(logs_in(dir).empty());

  // The settings file under HOME gives stitcherSname=Pano. The usage then shows the lower-cased
  // name, "pano" instead of the default "stitch".
  fs::create_directories(dir / ".config/Velmora");
  dir.write(".config/Velmora/Velmora.conf", "[General]\nstitcherSname=Pano\n");
  const ToolRun renamed = run_velmora({"--help"}, dir);
  EXPECT_EQ(renamed.status, 0);
  EXPECT_TRUE(contains(renamed.err, "\nUsage:\npano [options] [pananoramaname.velmora]\n")) << renamed.err;
}

TEST(StitcherCommandLineRun, ARejectedLineEndsWithItsMessageAndLeavesTheProjectAlone) {
  TempDir dir;
  // A project file with known content and a data directory. Every case runs against them,
  // including the cases that name the project with --save-as first.
  const std::string project = dir.write("p.velmora", "<VelmoraStitcher/>");
  fs::create_directories(dir / "p.data/tiles");
  dir.write("p.data/tiles/r.info", "kept");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--save-as", project, "--bogus"}, "don't understand arg '--bogus'\nUse --help option for usage message\n"},
      {{"--save-as", project, "--ncols"}, "don't understand arg '--ncols'\nUse --help option for usage message\n"},
      {{"--vignette-curve", "1"}, "don't understand arg '--vignette-curve'\nUse --help option for usage message\n"},
      {{"x.velmora"}, "Can't find 'x.velmora'\n"},
      {{"--save-as", "a.jpg"}, "--save-as filename must end in '.velmora'\n"},
      {{"--save-as", ".velmora"}, "--save-as filename cannot be empty\n"},
      {{"--max-num-threads", "0"}, "--max-num-threads needs a positive number of threads, not '0'\n"},
  };
  // Each case is a separate process in the same directory, and all of them are expected to end
  // with status 1.
  for (Case const& c : cases) {
    const ToolRun run = run_velmora(c.args, dir);
    EXPECT_EQ(run.status, 1) << c.args[0];
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
  }
  // After all seven rejected runs, both files still hold what they held, so reading --save-as
  // deletes nothing.
  EXPECT_EQ(velmora_test::read_file(project), "<VelmoraStitcher/>");
  EXPECT_EQ(velmora_test::read_file(dir / "p.data/tiles/r.info"), "kept");
}

// A stitched project on disk: an empty project file and a finished pyramid.
std::string stitched_project(TempDir const& dir) {
  // Writes the project file for done.velmora first. Then it builds a pyramid under the stitcher's
  // blended quadtree directory, creating that directory before the info file is written into it.
  VelmoraStitcher stitcher;
  stitcher.m_velmora_filename = dir / "done.velmora";
  stitcher.save_project_file();
  const QuadTreeInfo info = velmora_test::small_pyramid(stitcher.blended_quadtree_directory());
  fs::create_directories(stitcher.blended_quadtree_directory());
  info.write_info_file();
  // Writes tiles for levels 0 through m_nlevels - 1, which is every level of the pyramid.
  velmora_test::write_tiles(info, 0, info.m_nlevels - 1);
  return stitcher.m_velmora_filename;
}

TEST(StitcherCommandLineRun, UploadQuitSendsANamedStitchedProjectWithThePasswordFromStandardInput) {
  // Needs a real display, because this run builds the window.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  TempDir dir;
  velmora_test::StandinServer server;
  const std::string project = stitched_project(dir);
  // "--password -" makes the program read the password from standard input, which is given as this
  // file.
  const std::string input = dir.write("input.txt", "s3cret\n");
  // The version check prefix points at a local address, so the run makes no outside request.
  const ToolRun run = run_velmora({"--batch-mode", project, "--upload-quit", "--username", "u@" + server.host(),
                                   "--password", "-", "--title", "Harbour", "--set-version-check-url-prefix",
                                   "http://127.0.0.1:9"},
                                  dir, true, input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "Uploaded to\n")) << run.out;

  // The server's requests are counted for the rpc.php login call. Exactly one login is expected,
  // and its field is "s3cret": the trailing newline from the input file is not part of the
  // password.
  int logins = 0;
  for (Json::Value const& request : server.requests())
    if (request["path"].asString() == "/rpc.php" && request["query"]["proc"][0].asString() == "login") {
      ++logins;
      EXPECT_EQ(request["fields"]["password"].asString(), "s3cret");
    }
  EXPECT_EQ(logins, 1);

  // The text searched is the HOME logs plus every .txt file under the project's data directory.
  const std::vector<fs::path> logs = logs_in(dir);
  std::string log;
  for (fs::path const& file : logs) log += velmora_test::read_file(file);
  for (auto const& entry : fs::recursive_directory_iterator(dir / "done.data"))
    if (entry.path().extension() == ".txt") log += velmora_test::read_file(entry.path());
  // The recorded command line shows "xxx" in place of the password, and the password itself
  // appears nowhere.
  EXPECT_TRUE(contains(log, " --password xxx --title Harbour")) << log;
  EXPECT_FALSE(contains(log, "s3cret"));
  // A password read from standard input draws no warning, because "-" is not a password on the
  // line.
  EXPECT_FALSE(contains(run.err, "Warning: a password on the command line"));
}

TEST(StitcherCommandLineRun, APasswordOnTheLineIsWarnedAbout) {
  TempDir dir;
  // Rejected after the password: the window is built first only with a display.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  // An XML file with unclosed elements, so that loading it fails.
  const std::string damaged = dir.write("damaged.xml", "<VelmoraStitcher><open>");
  // The warning must already be on standard error when the damaged --master file ends the run with
  // status 1.
  const ToolRun run = run_velmora({"--batch-mode", "--password", "visible", "--master", damaged}, dir, true);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "Warning: a password on the command line can be read by every user")) << run.err;
  EXPECT_TRUE(contains(run.err, "Can't load '" + damaged + "' given with --master: ")) << run.err;
}


// A rendered shoot of 2 rows by 3 columns in dir/shoot; the pictures' paths
// in shooting order (column first, downward).
std::vector<std::string> render_shoot(TempDir const& dir) {
  // Pictures are 480x360. With 2 rows and 3 columns, the shoot gives 6 names.
  const std::string shoot = dir / "shoot";
  const std::string command = velmora_test::shoot_command(
      shoot, "--rows 2 --cols 3 --size 480x360 --source-hfov 100 --overlap 0.35 --seed 21 --threads 2");
  // A failed render gives an empty list, so the callers' size assertion fails instead of stitching
  // nothing.
  if (std::system(command.c_str()) != 0) return {};
  std::vector<std::string> pictures;
  std::ifstream names(shoot + "/images.txt");
  // images.txt holds one name per line, relative to the shoot directory. Empty lines are skipped.
  for (std::string name; std::getline(names, name);)
    if (!name.empty()) pictures.push_back(shoot + "/" + name);
  return pictures;
}

TEST(StitcherCommandLineRun, ABatchStitchOfSixPicturesLeavesTheFinishedProject) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  TempDir dir;
  const std::vector<std::string> pictures = render_shoot(dir);
  ASSERT_EQ(pictures.size(), 6u);
  // An older project of that name: replaced once the stitch saves.
  fs::create_directories(dir / "T/p.data/tiles");
  dir.write("T/p.velmora", "old");
  dir.write("T/p.data/tiles/old.jpg", "old");
  // "--nrows 2" with 6 pictures gives a grid of 2 rows by 3 columns.
  std::vector<std::string> args = {"--nrows", "2", "--save-as", dir / "T/p.velmora", "--stitch-quit",
                                   "--batch-mode", "--max-num-threads", "2", "--images"};
  args.insert(args.end(), pictures.begin(), pictures.end());
  const ToolRun run = run_velmora(args, dir, true);
  // ASSERT stops the test here, so the file checks below do not run after a failed stitch.
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string project = velmora_test::read_file(dir / "T/p.velmora");
  // An rfind that starts at position 0 only tests whether the project begins with the root
  // element.
  EXPECT_EQ(project.rfind("<VelmoraStitcher>\n", 0), 0u) << project.substr(0, 200);
  EXPECT_TRUE(contains(project, "<logfile>log")) << project;
  EXPECT_TRUE(contains(project, "<match_sets>\n      <map></map>\n     </match_sets>")) << project;  // empty
  const std::size_t notes = project.find("<notes>Velmora Stitch version 1.3.0026 (Linux)\n");
  EXPECT_NE(notes, std::string::npos);
  // The search starts at the notes header, so the settings must come after it.
  EXPECT_GT(project.find("Settings:\n  Vignette correction on", notes), notes);

  EXPECT_TRUE(fs::exists(dir / "T/p.data/tiles/r.info"));
  EXPECT_TRUE(fs::exists(dir / "T/p.data/tiles/r.jpg"));
  // The older tile is gone, so the save replaced the whole older data directory.
  EXPECT_FALSE(fs::exists(dir / "T/p.data/tiles/old.jpg"));
  // Counts files named log*.txt in the data directory; exactly one is expected.
  int logs = 0;
  for (auto const& entry : fs::directory_iterator(dir / "T/p.data"))
    logs += entry.path().filename().string().rfind("log", 0) == 0 && entry.path().extension() == ".txt";
  EXPECT_EQ(logs, 1);
}

TEST(StitcherCommandLineRun, AnIncompleteGridEndsABatchStitchWithStatusOne) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  TempDir dir;
  std::vector<std::string> pictures = render_shoot(dir);
  ASSERT_EQ(pictures.size(), 6u);
  // Dropping one picture leaves 5 for 2 rows. The third column then lacks a picture, and the log
  // is expected to report "Incomplete grid" while the run ends with status 1.
  pictures.pop_back();
  std::vector<std::string> args = {"--nrows", "2", "--stitch-quit", "--batch-mode", "--images"};
  args.insert(args.end(), pictures.begin(), pictures.end());
  const ToolRun run = run_velmora(args, dir, true);
  EXPECT_EQ(run.status, 1) << run.err;
  std::string log;
  for (fs::path const& file : logs_in(dir)) log += velmora_test::read_file(file);
  EXPECT_TRUE(contains(log, "Title: Incomplete grid\n")) << log;
}

}  // namespace
