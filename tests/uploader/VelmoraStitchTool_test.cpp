// Tests of the command-line stitcher with damaged input and interruptions: a
// failed or cancelled re-stitch keeps the earlier project, a second run is
// refused while the first writes the project, image lists from other
// systems, pictures too small or of another size, projects that open from
// any folder, and the warning for a plainly broken alignment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/ToolRun.h"
#include "tests/velmora-common/support/GeneratedShoot.h"
#include "tests/velmora-common/support/PictureFiles.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;

namespace {

using velmora_test::finish_tool;
using velmora_test::read_file;
using velmora_test::ToolRun;

// Starts velmora-stitch with the arguments in the folder cwd, its output
// into files of the folder io.
pid_t start_stitch(std::vector<std::string> const& args, fs::path const& cwd, fs::path const& io) {
  // Fixed settings come first so that every run uses two threads and one pass-2 level; the
  // caller's arguments are appended after them.
  std::vector<std::string> all = {"--max-num-threads", "2", "--pass2-levels", "1"};
  all.insert(all.end(), args.begin(), args.end());
  return velmora_test::start_tool(VELMORA_BINARY_DIR "/tools/velmora-stitch", all, cwd, io);
}

// Collects the exit status and the output files in io through finish_tool; each start_stitch is
// paired with one finish.
ToolRun finish(pid_t pid, fs::path const& io) { return finish_tool(pid, io); }

// Starts and finishes in one step, for tests that need not act while the tool runs; the cancel
// test instead starts, signals, then finishes.
ToolRun run_stitch(std::vector<std::string> const& args, fs::path const& cwd, fs::path const& io) {
  return finish(start_stitch(args, cwd, io), io);
}

// An empty part always matches, since find of an empty string returns 0.
bool contains(std::string const& text, std::string const& part) { return text.find(part) != std::string::npos; }

// Every file below a folder with its bytes, but for the log and the lock,
// which every run appends to or takes.
std::map<std::string, std::string> snapshot(fs::path const& folder) {
  std::map<std::string, std::string> files;
  // A missing folder gives an empty map, so a deleted folder and an empty one compare equal.
  if (!fs::exists(folder)) return files;
  for (auto const& e : fs::recursive_directory_iterator(folder)) {
    // Keys are paths relative to the folder, such as "tiles/r.info", so copies of a data directory
    // in different places can be compared.
    const std::string name = fs::relative(e.path(), folder).string();
    // Only regular files are kept and directories are absent, so an empty leftover folder would
    // not show here; the cancel test checks the restitch folder on its own.
    if (e.is_regular_file() && name != "log.txt" && name != "lock") files[name] = read_file(e.path());
  }
  return files;
}

// One small rendered shoot of 2 x 2 pictures and a finished stitch of it,
// run from the shoot's folder with relative picture names through an image
// list with Windows line ends and blank lines.
class VelmoraStitchToolTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite: renders the shoot with a fixed seed, then stitches it once;
  // each test copies that project rather than stitching again.
  static void SetUpTestSuite() {
    s_dir = new velmora_test::TempDir;
    const fs::path root = s_dir->path();
    s_shoot = root / "shoot";
    const std::string command = velmora_test::shoot_command(
        s_shoot.string(), "--rows 2 --cols 2 --size 480x360 --source-hfov 100 --overlap 0.35 --seed 21 --threads 2");
    // A fatal assertion here ends only this function, so the members set after it may stay empty.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream names(s_shoot / "images.txt");
    // Blank lines of images.txt are dropped, so exactly four names must remain.
    for (std::string name; std::getline(names, name);)
      if (!name.empty()) s_pictures.push_back(name);
    ASSERT_EQ(s_pictures.size(), 4u);
    std::ofstream list(s_shoot / "list.txt", std::ios::binary);
    // Binary mode keeps "\r\n" as written; the list mixes CRLF, an empty line, a line of two
    // spaces ending in LF and a trailing blank line, all of which the stitcher must skip to find 4
    // pictures.
    list << s_pictures[0] << "\r\n\r\n" << s_pictures[1] << "\r\n  \n" << s_pictures[2] << "\r\n" << s_pictures[3]
         << "\r\n\r\n";
    list.close();
    s_project = root / "done" / "p.velmora";
    fs::create_directories(s_project.parent_path());
    // Run from the shoot folder so list.txt and its relative names resolve there, with the output
    // files going to root.
    s_first = run_stitch({"--nrows", "2", "--save-as", s_project.string(), "--image-list", "list.txt"}, s_shoot,
                         root);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    // Every test relies on the first stitch, so a failed one stops each test here and prints its
    // output.
    ASSERT_EQ(s_first.status, 0) << s_first.out << s_first.err;
  }

  // A copy of the finished project in this test's folder.
  fs::path copy_project() {
    const fs::path project = here / "p.velmora";
    // copy_file throws if p.velmora already exists in here, so each test copies at most once
    // unless it removes the copy first, as the cancel test does.
    fs::copy_file(s_project, project);
    // The data directory name is derived from the project name by the stitcher itself, so the copy
    // lands where the tool will look.
    fs::copy(VelmoraStitcher::data_directory_from_velmora_file(s_project.string()),
             VelmoraStitcher::data_directory_from_velmora_file(project.string()), fs::copy_options::recursive);
    return project;
  }
  static std::vector<std::string> shoot_pictures(fs::path const& folder) {
    std::vector<std::string> paths;
    // Absolute paths in the shoot's order, so a run from another folder still finds the pictures.
    for (std::string const& name : s_pictures) paths.push_back((folder / name).string());
    return paths;
  }
  // Takes args by value and returns the extended copy, so a brace list of options can take picture
  // paths inline.
  static std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> const& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  static velmora_test::TempDir* s_dir;
  static fs::path s_shoot, s_project;
  static std::vector<std::string> s_pictures;
  static ToolRun s_first;
  // A fresh temporary folder per test; here is initialised from it, which relies on dir being
  // declared first.
  velmora_test::TempDir dir;
  const fs::path here{dir.path()};
};

velmora_test::TempDir* VelmoraStitchToolTest::s_dir = nullptr;
fs::path VelmoraStitchToolTest::s_shoot, VelmoraStitchToolTest::s_project;
std::vector<std::string> VelmoraStitchToolTest::s_pictures;
ToolRun VelmoraStitchToolTest::s_first;

}  // namespace

TEST_F(VelmoraStitchToolTest, ImageListSkipsBlankLinesAndCarriageReturns) {
  EXPECT_TRUE(contains(s_first.out, "2 columns by 2 rows, 4 pictures")) << s_first.out;
  // The second entry names a picture that is not in the shoot, so the error must cite it together
  // with its line, 2.
  std::ofstream(here / "list.txt") << (s_shoot / s_pictures[0]).string() << "\n" << (s_shoot / "IMG_9999.jpg").string() << "\n";
  const ToolRun run = run_stitch({"--save-as", (here / "q.velmora").string(), "--image-list", "list.txt"},
                                 here, here);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "the picture '" + (s_shoot / "IMG_9999.jpg").string() + "' on line 2 of the image list"))
      << run.err;
  // A refused run leaves no project file behind.
  EXPECT_FALSE(fs::exists(here / "q.velmora"));
}

TEST_F(VelmoraStitchToolTest, FailedOrCancelledRestitchLeavesTheEarlierProject) {
  // A damaged shoot: the same pictures, one cut short.
  const fs::path damaged = here / "damaged";
  fs::create_directories(damaged);
  for (std::string const& name : s_pictures) fs::copy_file(s_shoot / name, damaged / name);
  // Cuts the third picture to a third of its size, keeping its name, so only its contents are
  // damaged.
  fs::resize_file(damaged / s_pictures[2], fs::file_size(damaged / s_pictures[2]) / 3);

  enum class End { fails, cancelled };
  // The same checks run twice, for a run that fails by itself and for one interrupted by SIGINT;
  // each round copies the project afresh and deletes it at the end so copy_project can copy again.
  for (End const end : {End::fails, End::cancelled}) {
    SCOPED_TRACE(end == End::fails ? "a damaged picture" : "Ctrl-C");
    const fs::path project = copy_project();
    const fs::path data = VelmoraStitcher::data_directory_from_velmora_file(project.string());
    const std::string before = read_file(project);
    const auto files_before = snapshot(data);
    // The copy must already hold a finished pyramid, or the unchanged checks below would prove
    // nothing.
    ASSERT_TRUE(files_before.count("tiles/r.info"));

    // Only the failing round uses the damaged pictures; the cancelled round gets good ones so it
    // reaches the staging step.
    const fs::path pictures = end == End::fails ? damaged : s_shoot;
    const pid_t pid =
        start_stitch(with({"--nrows", "2", "--save-as", project.string(), "--images"}, shoot_pictures(pictures)),
                     here, here);
    if (end == End::cancelled) {
      // Ctrl-C once the new stitch has begun (its staging project exists).
      const fs::path staged = data / "restitch" / "p.velmora";
      // Polls every 5 ms, for at most five minutes, for the staging project, so the signal arrives
      // after the restitch has begun.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (!fs::exists(staged) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(fs::exists(staged));
      kill(pid, SIGINT);
    }
    const ToolRun run = finish(pid, here);
    // 130 is 128 plus the number of SIGINT, 2.
    EXPECT_EQ(run.status, end == End::fails ? 1 : 130) << run.out << run.err;
    EXPECT_EQ(read_file(project), before);
    // Compares every file's bytes apart from the log and the lock.
    EXPECT_TRUE(snapshot(data) == files_before) << "the earlier data directory changed";
    EXPECT_FALSE(fs::exists(data / "restitch"));
    fs::remove(project);
    fs::remove_all(data);
  }
}

TEST_F(VelmoraStitchToolTest, FinishedRestitchReplacesTheEarlierTilesWithoutMixing) {
  const fs::path project = copy_project();
  const fs::path data = VelmoraStitcher::data_directory_from_velmora_file(project.string());
  // Left by an earlier, larger stitch.
  fs::create_directories(data / "tiles" / "r33");
  // Stale files that the new stitch does not produce; a restitch that merged into the old folders
  // would leave them in place.
  std::ofstream(data / "tiles" / "r33" / "r333.jpg") << "old";
  std::ofstream(data / "projected" / "IMG_9999_projected.tif") << "old";
  const ToolRun run = run_stitch(
      with({"--nrows", "2", "--save-as", project.string(), "--images"}, shoot_pictures(s_shoot)), here,
      here);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(data / "tiles" / "r33" / "r333.jpg"));
  EXPECT_FALSE(fs::exists(data / "projected" / "IMG_9999_projected.tif"));
  EXPECT_TRUE(fs::exists(data / "tiles" / "r.info"));
  EXPECT_FALSE(fs::exists(data / "restitch"));
  // Neither the staging folder nor a replaced folder may remain after success.
  EXPECT_FALSE(fs::exists(data / "replaced"));
  VelmoraStitcher reopened;
  // Reopening through the library shows that the rewritten project loads with 4 pictures and a
  // tile tree.
  reopened.open_project_file(project.string());
  EXPECT_EQ(reopened.m_image_layout.num_images(), 4);
  EXPECT_GT(reopened.m_quadtree_info.count_tiles(), 0);
}

TEST_F(VelmoraStitchToolTest, SecondRunOnTheSameProjectIsRefused) {
  const fs::path project = copy_project();
  const fs::path data = VelmoraStitcher::data_directory_from_velmora_file(project.string());
  const std::string before = read_file(project);
  const std::string log_before = read_file(data / "log.txt");
  // The first run, as far as the second can tell: it holds the lock.
  const int fd = open((data / "lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string pid = std::to_string(getpid()) + "\n";
  // Writes this process's id at offset 0, which the tool quotes back in its refusal.
  ASSERT_EQ(pwrite(fd, pid.data(), pid.size(), 0), ssize_t(pid.size()));
  const ToolRun run = run_stitch(
      with({"--nrows", "2", "--save-as", project.string(), "--images"}, shoot_pictures(s_shoot)), here,
      here);
  // The lock is released only after the refused run has ended.
  close(fd);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "the project " + project.string() + " is being written by another run (process " +
                                    std::to_string(getpid()) + ")"))
      << run.err;
  EXPECT_EQ(read_file(project), before);
  // The refused run writes nothing, not even to its log.
  EXPECT_EQ(read_file(data / "log.txt"), log_before);
}

TEST_F(VelmoraStitchToolTest, ProjectOpensAndServesAsMasterFromAnotherFolder) {
  // The first stitch ran in the shoot's folder with relative names.
  VelmoraStitcher reopened;
  // The first run used names relative to the shoot folder; the saved names must be absolute so the
  // project works from here.
  reopened.open_project_file(s_project.string());
  for (auto const& image : reopened.m_image_layout.m_images) {
    EXPECT_TRUE(image->m_filename.is_absolute()) << image->m_filename;
    EXPECT_TRUE(fs::exists(image->m_filename)) << image->m_filename;
  }
  // Uses the project as master from another folder with a relative save name; the new project's
  // data then appears as q.data in here.
  const ToolRun run =
      run_stitch(with({"--nrows", "2", "--master", s_project.string(), "--save-as", "q.velmora", "--images"},
                      shoot_pictures(s_shoot)),
                 here, here);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(here / "q.data" / "tiles" / "r.info"));
}

TEST_F(VelmoraStitchToolTest, PlainlyBrokenAlignmentIsWarnedAbout) {
  // The good shoot must not warn, so the warning below comes from the repeat.
  EXPECT_FALSE(contains(s_first.err, "warning")) << s_first.err;
  // The second picture given twice, in place of the third.
  const fs::path repeated = here / "repeated";
  fs::create_directories(repeated);
  for (std::size_t i = 0; i < s_pictures.size(); ++i)
    fs::copy_file(s_shoot / s_pictures[i == 2 ? 1 : i], repeated / s_pictures[i]);
  const ToolRun run = run_stitch(
      with({"--nrows", "2", "--save-as", "q.velmora", "--images"}, shoot_pictures(repeated)), here,
      here);
  // A broken alignment only warns, and the run still succeeds.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.err, "warning: the pictures do not fit together: the alignment's global error is"))
      << run.err;
}

// Pictures the stitcher cannot use are refused by name before any work.
TEST(VelmoraStitchTool, PicturesTooSmallOrOfAnotherSizeAreRefused) {
  velmora_test::TempDir dir;
  // Each case lists picture sizes and the text its error must contain.
  const struct {
    std::vector<std::pair<int, int>> sizes;
    const char* message;
  } cases[] = {
      {{{64, 48}}, "too small"},   {{{8, 150}}, "too small"},  {{{200, 16}}, "too small"},
      {{{1, 1}}, "too small"},     {{{100, 75}}, "too small"},
      {{{800, 600}, {640, 480}, {800, 600}}, "is 640 x 480 pixels, but "},
  };
  // Numbers the folders case0, case1 and so on, so cases never share files.
  int n = 0;
  for (auto const& c : cases) {
    const fs::path folder = dir / ("case" + std::to_string(n++));
    fs::create_directories(folder);
    std::vector<velmora_test::PictureFile> files;
    std::vector<std::string> args = {"--nrows", "1", "--save-as", (folder / "p.velmora").string(), "--images"};
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // Names run IMG_0001.jpg, IMG_0002.jpg and so on; the fixed "000" prefix keeps four digits
      // only while there are fewer than ten pictures.
      files.emplace_back((folder / ("IMG_000" + std::to_string(i + 1) + ".jpg")).string(), c.sizes[i].first,
                         c.sizes[i].second);
      files.back().textured = true;
      args.push_back(files.back().path);
    }
    velmora_test::write_picture_files(files);
    const ToolRun run = run_stitch(args, folder, folder);
    SCOPED_TRACE(files.size() == 1 ? std::to_string(c.sizes[0].first) + "x" + std::to_string(c.sizes[0].second)
                                   : "three pictures");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    // A refusal must be a message, not an assertion abort.
    EXPECT_FALSE(contains(run.err, "failed assertion")) << run.err;
    if (files.size() > 1) {
      // In the mixed case the odd one is the second picture, 640 x 480, and the message must name
      // its path.
      EXPECT_TRUE(contains(run.err, files[1].path)) << run.err;
    }
  }
}
