// Tests of the uploader's road: the option pass fills the window and the
// upload thread, gathers the tags and decides on the automatic start, and
// refuses what it does not understand ("--dry-run" included) before any
// window shows; the velmora program, run without a display, uploads by itself
// to the stand-in service with the password in each of its forms, kept out of
// the log, and a refused upload in batch mode ends the run with status 1.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "StandinServer.h"
#include "common/Global.h"
#include "common/ProductName.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/GradientJpeg.h"
#include "tests/uploader/support/TemporarySettings.h"
#include "tests/uploader/support/VelmoraProcess.h"
#include "uploader/CommandLine.h"
#include "uploader/SimpleUploadWindow.h"
#include "uploader/UploaderRoad.h"

namespace fs = std::filesystem;

namespace {

using velmora_test::ScopedEnv;
using velmora_test::TempDir;
using velmora_test::ToolRun;

// The option pass in-process, on a window of its own.
class UploaderOptionPass : public ::testing::Test {
 protected:
  // The pass writes its results into the window and its upload thread, so each test starts from a
  // fresh window.
  void SetUp() override { window = std::make_unique<SimpleUploadWindow>(); }
  void TearDown() override { window.reset(); }

  // Runs the pass over `args` after the program's name, with `input` on the
  // pass's standard input; what it wrote on standard error goes to `err`.
  std::optional<int> pass(QStringList args, const std::string& input = "") {
    // The pass reads a whole command line, so the program's name goes first, in the place of
    // argv[0].
    args.prepend("velmora");
    std::istringstream in(input);
    // Capturing stderr around the single call makes err hold only what this pass wrote. A nullopt
    // status means the run goes on; a number is the status the run ends with.
    testing::internal::CaptureStderr();
    const std::optional<int> status = uploader_option_pass(args, *window, options, in);
    err = testing::internal::GetCapturedStderr();
    return status;
  }
  LibuploadThread& thread() { return window->upload_thread(); }

  // argc and argv are declared before app because members are built in declaration order and
  // QApplication keeps references to both. Moving app above them would hand it unbuilt values.
  int argc = 1;
  char name[8] = "velmora";
  char* argv[2] = {name, nullptr};
  QApplication app{argc, argv};
  velmora_test::TemporarySettings settings;
  // Keeps the password variable unset for the whole test. Without it, the checks expecting no
  // password, or a password from standard input, would depend on the environment the tests run in.
  ScopedEnv no_password{kPasswordVariable, nullptr};
  std::unique_ptr<SimpleUploadWindow> window;
  UploaderOptions options;
  std::string err;
};

// Every word after --tags is a tag until a word starting with "--". So "-5" stays a tag, while
// "--upload-private" ends the list. A second --tags adds to the first: "a" then "b -5" gives "a b
// -5". A --tags with no words gives "".
TEST_F(UploaderOptionPass, TagsAreTheWordsUpToTheNextOption) {
  struct Case {
    QStringList args;
    std::string tags;
  };
  const std::vector<Case> cases = {
      {{"--tags", "a", "b", "c", "--title", "T"}, "a b c"},
      {{"--tags", "--title", "T"}, ""},
      {{"--tags", "a", "--upload-private", "--tags", "b", "-5"}, "a b -5"},
      {{"--tags"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(" ").toStdString());
    // The same options object is reused by every pass, so it is reset so that one case's tags
    // don't carry into the next.
    options = {};
    EXPECT_EQ(pass(c.args), std::nullopt) << err;
    EXPECT_EQ(options.tags, c.tags);
  }
}

// The first pass, with no arguments, shows the defaults. The second pass, on the same window,
// shows each option overriding them; --resume-upload takes three values, read as id, band x and y.
TEST_F(UploaderOptionPass, TheDefaultsAndTheTuningOptionsReachTheUploadThread) {
  ASSERT_EQ(pass({}), std::nullopt);
  EXPECT_EQ(thread().m_max_tiles_per_post, 50);
  EXPECT_EQ(thread().m_nconnections, 3);
  EXPECT_EQ(thread().m_timeout, 900);
  EXPECT_EQ(thread().m_select_interval, 0.0625);
  EXPECT_EQ(thread().m_upload_band_size_tiles, 2048);
  EXPECT_FALSE(thread().m_resume);

  ASSERT_EQ(pass({"--max-tiles-per-post", "1", "--nconnections", "5", "--timeout", "20",
                  "--select-interval", "0.25", "--upload-band-size", "4", "--resume-upload", "1001",
                  "512", "256", "--server", "example.org", "--upload-private"}),
            std::nullopt);
  EXPECT_EQ(thread().m_max_tiles_per_post, 1);
  EXPECT_EQ(thread().m_nconnections, 5);
  EXPECT_EQ(thread().m_timeout, 20);
  EXPECT_EQ(thread().m_select_interval, 0.25);
  EXPECT_EQ(thread().m_upload_band_size_tiles, 4);
  EXPECT_TRUE(thread().m_resume);
  EXPECT_EQ(thread().m_resume_velmora_id, 1001);
  EXPECT_EQ(thread().m_resume_band_x, 512);
  EXPECT_EQ(thread().m_resume_y, 256);
  EXPECT_EQ(window->server(), "example.org");
  EXPECT_TRUE(window->findChild<QCheckBox*>("panoramaPrivate")->isChecked());
  EXPECT_EQ(err, "");
}

// Every case must end with status 1 and exactly this stderr. A --resume-upload with only two
// values, or a --server or --malloc-gb with no value, is reported as not understood under the
// option's own name.
TEST_F(UploaderOptionPass, WhatItDoesNotUnderstandEndsTheRun) {
  struct Case {
    QStringList args;
    int status;
    std::string err;
  };
  const auto not_understood = [](const std::string& arg) {
    return "don't understand arg '" + arg + "'\nUse --help option for usage message\n";
  };
  const std::vector<Case> cases = {
      {{"--resume-upload", "1", "2"}, 1, not_understood("--resume-upload")},
      {{"--title", "T", "--server"}, 1, not_understood("--server")},
      {{"--test-ram-avail"}, 1, not_understood("--test-ram-avail")},
      {{"x.velmora"}, 1, not_understood("x.velmora")},
      {{"--stitch"}, 1, not_understood("--stitch")},
      {{"--malloc-gb"}, 1, not_understood("--malloc-gb")},
      {{"--dry-run"}, 1, "dry-run not supported currently\n"},
      {{"--password", "-"}, 1, "--password -: no password on standard input\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(" ").toStdString());
    EXPECT_EQ(pass(c.args), c.status);
    EXPECT_EQ(err, c.err);
  }
  // The early options and the virtual display pass, with their values.
  EXPECT_EQ(pass({"-u", "--nolog", "--batch-mode", "--xvfb", "--malloc-gb", "1", "--set-version",
                  "1.2.3"}),
            std::nullopt)
      << err;
}

// `all` is four name/value pairs, and the loop steps by 2 to drop one pair at a time. The test
// expects the automatic start only when all four are present, and no start whenever any single one
// is missing.
TEST_F(UploaderOptionPass, TheUploadStartsByItselfOnlyWithImageTitleUserAndPassword) {
  const QStringList all = {"--filename", "f.jpg", "--title", "T", "--username", "u", "--password", "p"};
  ASSERT_EQ(pass(all), std::nullopt);
  EXPECT_TRUE(options.starts_by_itself());
  for (int i = 0; i < all.size(); i += 2) {
    QStringList fewer = all;
    fewer.remove(i, 2);
    SCOPED_TRACE(all[i].toStdString());
    options = {};
    ASSERT_EQ(pass(fewer), std::nullopt);
    EXPECT_FALSE(options.starts_by_itself());
  }
}

// The cases cover the environment alone and "-", which reads the first line of standard input
// without its "\r\n". They also cover input with no line end, which is taken whole, and "-"
// winning over the environment. A password on the line is accepted but must put the warning at the
// very start of err.
TEST_F(UploaderOptionPass, ThePasswordComesFromTheEnvironmentStandardInputOrTheLineWithAWarning) {
  struct Case {
    const char* environment;
    QStringList args;
    std::string input;
    std::string password;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"from env", {}, "", "from env", false},
      {nullptr, {"--password", "-"}, "typed in\r\nnext line\n", "typed in", false},
      {nullptr, {"--password", "-"}, "no line end", "no line end", false},
      {"from env", {"--password", "-"}, "typed in\n", "typed in", false},
      {nullptr, {"--password", "on the line"}, "", "on the line", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(" ").toStdString());
    // Declared inside the loop, so the variable is restored after each case and the final check
    // below sees it unset again.
    ScopedEnv env(kPasswordVariable, c.environment);
    // A new window per case makes the password field start empty, so the text compared is what
    // this case's pass put there.
    window = std::make_unique<SimpleUploadWindow>();
    options = {};
    ASSERT_EQ(pass(c.args, c.input), std::nullopt) << err;
    EXPECT_TRUE(options.password);
    EXPECT_EQ(window->findChild<QLineEdit*>("password")->text().toStdString(), c.password);
    EXPECT_EQ(err.find("Warning: a password on the command line can be seen") == 0, c.warns) << err;
  }
  // With no option and the variable unset, options.password stays false.
  options = {};
  ASSERT_EQ(pass({}), std::nullopt);
  EXPECT_FALSE(options.password);
}

// The program itself, uploading to the stand-in service.
class UploaderProcess : public velmora_test::StandinServerTest {
 protected:
  void SetUp() override {
    StandinServerTest::SetUp();
    velmora_test::write_gradient_jpeg(picture, 600, 300);
  }
  ToolRun run(std::vector<std::string> args, const std::string& input = "",
              const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    // Removing the log folder before each run leaves exactly one log file afterwards. log_text
    // relies on that: with any other count it returns a text that none of the searches below will
    // find.
    fs::remove_all(dir / "Velmoras/Logs");  // one log file per run
    return velmora_test::run_velmora_process(args, dir, dir.path(), velmora_test::kVelmora, input,
                                             environment);
  }
  // The usual unattended upload's arguments, then `more`.
  std::vector<std::string> upload_args(const std::vector<std::string>& more) {
    // The user's host is the test server's host, which keeps the upload pointed at that server.
    std::vector<std::string> args = {"-u", "--batch-mode", "--filename", picture, "--title", "Dunes",
                                     "--username", "ann@" + server().host()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Keeps the recorded requests with this path. When proc is given, it also requires the first
  // "proc" query value to equal it.
  std::vector<Json::Value> requests(const std::string& path, const std::string& proc = "") {
    std::vector<Json::Value> found;
    for (const Json::Value& r : server().requests())
      if (r["path"].asString() == path && (proc.empty() || r["query"]["proc"][0].asString() == proc))
        found.push_back(r);
    return found;
  }
  std::string log_text() const {
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(dir / "Velmoras/Logs")) logs.push_back(entry.path());
    return logs.size() == 1 ? velmora_test::read_file(logs[0]) : "no single log file";
  }
  // Standard output after the line that names the log file.
  static std::string out_after_log_line(const ToolRun& run) {
    const std::string line = "Redirecting log to: ";
    // rfind at position 0 only tests for a prefix: stdout must begin with the log line, and the
    // remainder is everything after its first newline.
    if (run.out.rfind(line, 0) != 0) return "no log line in: " + run.out;
    return run.out.substr(run.out.find('\n') + 1);
  }
  std::string viewing_address() const { return "http://" + server().host() + "/viewVelmora.php?id=1001"; }

  TempDir dir;
  const std::string picture = dir / "dunes.jpg";
};

// steady_clock is used so this time and the start time the server records for the login can be
// subtracted directly.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TEST_F(UploaderProcess, AnUnattendedUploadStartsAfterADelayAndPrintsTheAddress) {
  struct Case {
    std::vector<std::string> more;
    std::size_t posts;  // of the nine tiles of a 600 x 300 picture
  };
  // With the default per-post limit, all nine tiles go in one post; with a limit of 1, each tile
  // needs a post of its own.
  for (const Case& c : std::vector<Case>{{{}, 1}, {{"--max-tiles-per-post", "1"}, 9}}) {
    SCOPED_TRACE(c.posts);
    server().reset();
    std::vector<std::string> args = upload_args({"--password", "sesame"});
    args.insert(args.end(), c.more.begin(), c.more.end());
    const double started = monotonic_seconds();
    const ToolRun run = this->run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(out_after_log_line(run), "Uploaded to\n" + viewing_address() + "\n");
    const auto login = requests("/rpc.php", "login");
    ASSERT_EQ(login.size(), 1u);
    // Both clocks are the system's monotonic clock.
    EXPECT_GE(login[0]["start"].asDouble() - started, kAutomaticUploadDelayMs / 1000.0);
    EXPECT_EQ(login[0]["fields"]["password"].asString(), "sesame");
    // The process runs as the uploader.
    EXPECT_EQ(login[0]["headers"]["user-agent"].asString(), uploader_user_agent());
    EXPECT_EQ(requests("/rpc.php", "create_velmora").size(), 1u);
    EXPECT_EQ(requests("/putTile.php").size(), c.posts);
    // A password given on the command line warns on stderr. The log shows the option as
    // "--password xxx" and never contains the password itself.
    EXPECT_NE(run.err.find("Warning: a password on the command line"), std::string::npos) << run.err;
    const std::string log = log_text();
    EXPECT_NE(log.find("--password xxx"), std::string::npos) << log;
    EXPECT_EQ(log.find("sesame"), std::string::npos) << log;
  }
}

TEST_F(UploaderProcess, ThePasswordFromStandardInputOrTheEnvironmentStartsTheUpload) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::pair<std::string, std::string>> environment;
  };
  // Both cases send tags and --upload-private. One takes the password from standard input through
  // "-", the other from the environment, and neither may warn.
  const std::vector<Case> cases = {
      {upload_args({"--password", "-", "--tags", "a", "b", "c", "--upload-private"}), "open sesame\n", {}},
      {upload_args({"--tags", "a", "b", "c", "--upload-private"}), "", {{kPasswordVariable, "open sesame"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    server().reset();
    const ToolRun run = this->run(c.args, c.input, c.environment);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(out_after_log_line(run), "Uploaded to\n" + viewing_address() + "\n");
    EXPECT_EQ(run.err.find("Warning"), std::string::npos) << run.err;
    const auto login = requests("/rpc.php", "login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0]["fields"]["password"].asString(), "open sesame");
    const auto create = requests("/rpc.php", "create_velmora");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0]["fields"]["is_private"].asString(), "true");
    const auto tags = requests("/rpc.php", "tag_velmora");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0]["fields"]["tags"].asString(), "a b c");
    const std::string log = log_text();
    EXPECT_EQ(log.find("sesame"), std::string::npos) << log;
    // "--password xxx" appears in the log only when the option was on the command line, which here
    // is just the standard-input case.
    EXPECT_EQ(log.find("--password xxx") != std::string::npos, !c.input.empty()) << log;
  }
}

TEST_F(UploaderProcess, AResumedUploadCreatesNoPanorama) {
  // A resumed upload still posts tiles but must make no create_velmora call.
  const ToolRun run = this->run(upload_args({"--password", "-", "--resume-upload", "1001", "0", "0"}), "p\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(requests("/rpc.php", "create_velmora").empty());
  EXPECT_FALSE(requests("/putTile.php").empty());
}

TEST_F(UploaderProcess, ARefusedUploadInBatchModeLogsItsDialogAndEndsWithStatusOne) {
  // The server answers the login with a body of ERROR. The run must then end with status 1, print
  // nothing after the log line, log a batch-mode dialog and never create a panorama.
  server().add_rules(R"([{"proc": "login", "body": "ERROR"}])");
  const ToolRun run = this->run(upload_args({"--password", "-"}), "wrong\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(out_after_log_line(run), "");
  const std::string log = log_text();
  EXPECT_NE(log.find("**** BATCH-MODE DIALOG ****\nLocation: "), std::string::npos) << log;
  EXPECT_NE(log.find("Title: Upload aborted\nMessage: Upload aborted: "), std::string::npos) << log;
  EXPECT_TRUE(requests("/rpc.php", "create_velmora").empty());
}

TEST_F(UploaderProcess, OptionsThatEndTheRunShowNoWindowAndSendNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_after_product_line;
  };
  // Every run's stderr must begin with this line; only the ending of stderr is compared to the
  // case's message.
  const std::string product_line = ProductName::vpvname_for_notes(ProductName::stitcher) + "\n";
  const std::vector<Case> cases = {
      {upload_args({"--password", "p", "--dry-run"}), 1, "dry-run not supported currently\n"},
      {{"--test-ram-avail", "-u"}, 1, "don't understand arg '--test-ram-avail'\nUse --help option for usage message\n"},
      {{"-u", "x.velmora"}, 1, "don't understand arg 'x.velmora'\nUse --help option for usage message\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ToolRun run = this->run(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(out_after_log_line(run), "");
    // Only the warning about the password on the command line comes between.
    EXPECT_EQ(run.err.rfind(product_line, 0), 0u) << run.err;
    // The size check comes first because compare throws when its position lies past the end of the
    // string.
    EXPECT_TRUE(run.err.size() >= c.err_after_product_line.size() &&
                run.err.compare(run.err.size() - c.err_after_product_line.size(), std::string::npos,
                                c.err_after_product_line) == 0)
        << run.err;
    // Runs that end early still write the version line to their log.
    EXPECT_NE(log_text().find("Velmora Upload version"), std::string::npos);
  }
  // Checked after all cases: none of the runs sent a single request.
  EXPECT_TRUE(server().requests().empty());
}

// --help after other options still ends with status 0. Everything on stderr after the product line
// must match what upload_usage prints in-process, captured the same way.
TEST_F(UploaderProcess, HelpPrintsTheUploadersUsageAndEndsWithStatusZero) {
  const ToolRun run = this->run({"--title", "T", "-u", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(out_after_log_line(run), "");
  const std::string product_line = ProductName::vpvname_for_notes(ProductName::stitcher) + "\n";
  ASSERT_EQ(run.err.rfind(product_line, 0), 0u) << run.err;
  testing::internal::CaptureStderr();
  upload_usage();
  EXPECT_EQ(run.err.substr(product_line.size()), testing::internal::GetCapturedStderr());
  EXPECT_NE(run.err.find("\n--filename imagefilename\n"), std::string::npos) << run.err;
}

}  // namespace
