// Tests of the check of the stitcher's command line, before anything is
// applied: which arguments are rejected and with what message, the values
// each option takes, the launch fields, and that the check ends the run at
// "--help" or the memory test without looking further.
#include <gtest/gtest.h>

#include <QStringList>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/support/TempDir.h"
#include "uploader/StitcherCommandLine.h"

namespace {

using velmora_test::TempDir;

// Builds the argument list as argv would hold it, with the program name "velmora" first, so each
// test lists only the real arguments and gets back the reader's result.
StitcherCommandLine read(std::vector<std::string> const& args) {
  QStringList line{"velmora"};
  for (std::string const& arg : args) line << QString::fromStdString(arg);
  return read_stitcher_command_line(line);
}

// The two-line message expected for an argument the reader can't take: an unknown name, or a known
// name left without its value, such as "--ncols" at the very end of a line.
std::string not_understood(std::string const& arg) {
  return "don't understand arg '" + arg + "'\nUse --help option for usage message\n";
}

TEST(StitcherCommandLine, RejectedLinesEndWithStatusOneAndTheirMessage) {
  TempDir dir;
  // An existing file in the temporary directory, so that "--output-dir" names a path that is
  // already there and is refused.
  const std::string existing_output = dir.write("scratch", "");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The extension is judged on the last path component only, so "dir.velmora/a" fails; a name that
  // is only ".velmora", even inside a folder, is empty rather than badly ended; a directory given
  // to "--load-matches" can't be read as a file.
  const std::vector<Case> cases = {
      {{"--bogus"}, not_understood("--bogus")},
      {{"--nrows", "2", "--ncols"}, not_understood("--ncols")},
      {{"--vignette-curve", "1"}, not_understood("--vignette-curve")},
      {{"--nconnections"}, not_understood("--nconnections")},
      {{"--set-version"}, not_understood("--set-version")},
      {{"--title"}, not_understood("--title")},
      {{"-x"}, not_understood("-x")},
      {{"--images", "a.jpg", "-x"}, not_understood("-x")},
      {{"x.velmora"}, "Can't find 'x.velmora'\n"},
      {{"--save-as", "a.jpg"}, "--save-as filename must end in '.velmora'\n"},
      {{"--save-as", "velmora"}, "--save-as filename must end in '.velmora'\n"},
      {{"--save-as", "dir.velmora/a"}, "--save-as filename must end in '.velmora'\n"},
      {{"--save-as", ".velmora"}, "--save-as filename cannot be empty\n"},
      {{"--save-as", "dir/.velmora"}, "--save-as filename cannot be empty\n"},
      {{"--max-num-threads", "0"}, "--max-num-threads needs a positive number of threads, not '0'\n"},
      {{"--max-num-threads", "-2"}, "--max-num-threads needs a positive number of threads, not '-2'\n"},
      {{"--max-num-threads", "many"}, "--max-num-threads needs a positive number of threads, not 'many'\n"},
      {{"--nrows", "0"}, "--nrows needs a number from 1 to 999, not '0'\n"},
      {{"--ncols", "x"}, "--ncols needs a number from 1 to 999, not 'x'\n"},
      {{"--master", dir / "missing.velmora"}, "Can't read '" + dir / "missing.velmora" + "' given with --master\n"},
      {{"--load-matches", dir.path()}, "Can't read '" + dir.path() + "' given with --load-matches\n"},
      {{"--load-camera-response-curve", dir / "none"},
       "Can't read '" + dir / "none" + "' given with --load-camera-response-curve\n"},
      {{"--output-dir", existing_output}, "Scratch path " + existing_output + " already exists\n"},
      // The first fault ends the check: a later "--help" is not reached.
      {{"--bogus", "--help"}, not_understood("--bogus")},
  };
  // Each rejected line must end with status 1 and exactly its message, and must not ask for the
  // usage text; `c.args[0]` labels the failing case.
  for (Case const& c : cases) {
    const StitcherCommandLine line = read(c.args);
    ASSERT_TRUE(line.end_status.has_value()) << c.args[0];
    EXPECT_EQ(*line.end_status, 1) << c.args[0];
    EXPECT_EQ(line.message, c.message);
    EXPECT_FALSE(line.usage);
  }
}

// "--help" and "--test-ram-avail" each stop the check at once with status 0, so the trailing
// "--bogus" is never reached and leaves no message; only "--help" asks for the usage text.
TEST(StitcherCommandLine, HelpAndTheMemoryTestEndTheCheckWithStatusZero) {
  const StitcherCommandLine help = read({"--stitch", "--help", "--bogus"});
  EXPECT_EQ(help.end_status, 0);
  EXPECT_TRUE(help.usage);
  EXPECT_EQ(help.message, "");
  const StitcherCommandLine ram = read({"--batch-mode", "--test-ram-avail", "--bogus"});
  EXPECT_EQ(ram.end_status, 0);
  EXPECT_TRUE(ram.ram_test);
  EXPECT_FALSE(ram.usage);
}

// "-5" and "-.5" stay values of "--images", while "-x" after "--images" is rejected in the test
// above. "--description" takes the next argument as it stands, even one starting with "--". Two
// "--tags" lists are joined with spaces into "a b c". Tags, title and description go to the launch
// fields; the other four options stay in "options" in line order, and the trailing "--images"
// keeps an empty value list.
TEST(StitcherCommandLine, ListsRunToTheNextOptionAndValuesAreTakenAsTheyStand) {
  const StitcherCommandLine line =
      read({"--tags", "a", "b", "--title", "T", "--images", "a.jpg", "-5", "-.5", "--tags", "c", "--nrows", "4x",
            "--description", "--not-an-option", "--vignette-error-threshold", "100", "0.01", "--images"});
  ASSERT_FALSE(line.end_status.has_value()) << line.message;
  EXPECT_EQ(line.launch.tags, "a b c");
  EXPECT_EQ(line.launch.title, "T");
  EXPECT_EQ(line.launch.description, "--not-an-option");
  ASSERT_EQ(line.options.size(), 4u);
  EXPECT_EQ(line.options[0].name, "--images");
  EXPECT_EQ(line.options[0].values, (std::vector<std::string>{"a.jpg", "-5", "-.5"}));
  EXPECT_EQ(line.options[1].values, std::vector<std::string>{"4x"});  // read leniently as 4
  EXPECT_EQ(line.options[2].values, (std::vector<std::string>{"100", "0.01"}));
  EXPECT_EQ(line.options[3].name, "--images");
  EXPECT_TRUE(line.options[3].values.empty());

  // "--tags" followed at once by another option gives empty tags, and the "--title" after it is
  // still read.
  EXPECT_EQ(read({"--tags", "--title", "T"}).launch.tags, "");
}

// "--set-version" and "--malloc-gb" consume their values here, so "2.0.1" and "0.1" are not
// reported as stray arguments, and only "--label-levels" is left as an option. Without its value,
// "--set-version" is rejected in the first test.
TEST(StitcherCommandLine, TheStartUpOptionsAreSkippedWithTheirValues) {
  const StitcherCommandLine line = read({"--batch-mode", "--nolog", "--xvfb", "--set-version", "2.0.1", "--malloc-gb",
                                         "0.1", "--quit-after-start", "--label-levels"});
  ASSERT_FALSE(line.end_status.has_value()) << line.message;
  ASSERT_EQ(line.options.size(), 1u);
  EXPECT_EQ(line.options[0].name, "--label-levels");
}

// "--align…" names match their "--stitch…" counterparts. "-quit" after a stitch sets
// quit_after_stitch, while "-upload-quit" sets quit_after_upload and leaves quit_after_stitch
// false.
TEST(StitcherCommandLine, LaunchOptionsCombineAndAliasesAgree) {
  struct Case {
    std::vector<std::string> args;
    bool auto_stitch, upload, quit_after_upload, quit_after_stitch;
  };
  const std::vector<Case> cases = {
      {{"--stitch"}, true, false, false, false},
      {{"--align"}, true, false, false, false},
      {{"--stitch", "--upload"}, true, true, false, false},
      {{"--align-upload"}, true, true, false, false},
      {{"--stitch-quit"}, true, false, false, true},
      {{"--align-quit"}, true, false, false, true},
      {{"--stitch-upload-quit"}, true, true, true, false},
      {{"--align-upload-quit"}, true, true, true, false},
      {{"--upload"}, false, true, false, false},
      {{"--upload-quit"}, false, true, true, false},
  };
  for (Case const& c : cases) {
    const StitcherLaunchOptions launch = read(c.args).launch;
    EXPECT_EQ(launch.auto_stitch, c.auto_stitch) << c.args[0];
    EXPECT_EQ(launch.upload, c.upload) << c.args[0];
    EXPECT_EQ(launch.quit_after_upload, c.quit_after_upload) << c.args[0];
    EXPECT_EQ(launch.quit_after_stitch, c.quit_after_stitch) << c.args[0];
  }
  // These two flags are set on their own and do not turn on auto_stitch.
  const StitcherLaunchOptions launch = read({"--exit-after-blend", "--upload-private"}).launch;
  EXPECT_TRUE(launch.exit_after_blend);
  EXPECT_TRUE(launch.upload_private);
  EXPECT_FALSE(launch.auto_stitch);
}

// With two projects named, the last one wins. The extension is matched without regard to case, and
// a directory named "*.velmora" is taken too.
TEST(StitcherCommandLine, AnExistingProjectIsTakenWhateverTheCaseOfItsExtension) {
  TempDir dir;
  const std::string first = dir.write("first.velmora", "<VelmoraStitcher/>");
  const std::string second = dir.write("second.VELMORA", "<VelmoraStitcher/>");
  std::filesystem::create_directory(dir / "folder.velmora");
  EXPECT_EQ(read({first, second}).launch.project_path, second);
  EXPECT_EQ(read({second, dir / "folder.velmora"}).launch.project_path, dir / "folder.velmora");
  // A name ending otherwise is no project, existing or not.
  EXPECT_EQ(read({dir.write("p.jpg", "")}).end_status, 1);
}

// An extension in capitals passes the check and the value is kept exactly as given. A line naming
// an existing project and then failing must leave that project file and its "p.data" directory in
// place.
TEST(StitcherCommandLine, SaveAsIsOnlyCheckedNothingIsDeleted) {
  TempDir dir;
  const std::string project = dir.write("p.velmora", "<VelmoraStitcher/>");
  std::filesystem::create_directory(dir / "p.data");
  const StitcherCommandLine accepted = read({"--save-as", dir / "P.VELMORA"});
  ASSERT_FALSE(accepted.end_status.has_value()) << accepted.message;
  EXPECT_EQ(accepted.options[0].values[0], dir / "P.VELMORA");

  EXPECT_EQ(read({"--save-as", project, "--bogus"}).end_status, 1);
  EXPECT_TRUE(std::filesystem::exists(project));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "p.data"));
}

}  // namespace
