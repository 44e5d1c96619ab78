// The stitcher's command line: the option pass and the actions after it.
//
// The pass runs in two steps. read_stitcher_command_line checks the whole
// line before anything changes: every option is known and has its values, a
// "--save-as" name and a "--max-num-threads" count are usable, a project file
// named on the line exists. "--help", "--test-ram-avail" and the first
// rejected argument end the run there, before the window is built. Only a
// line accepted whole is then applied to the window, in the order given
// (apply_stitcher_options), and the actions after it open the project, fill
// the upload form and start an automatic stitch or upload
// (run_launch_actions).
//
// So nothing is lost to a line that is rejected later on: "--save-as" does
// not delete an older project of that name when it is read; the window's
// first save of the project replaces it (StitcherWindow::m_replace_at_first_save).
//
// The upload password need not stand on the command line, where every user
// of the machine can read it: it also comes from the environment variable
// VELMORA_UPLOAD_PASSWORD or, with "--password -", from the first line of
// standard input. "--password P" still works, with a warning; the logged
// command line shows "xxx" in its place.
#pragma once

#include <QStringList>

#include <optional>
#include <string>
#include <vector>

class StitcherWindow;

// What the option pass asks start-up to do once it is over.
struct StitcherLaunchOptions {
  bool auto_stitch = false;        // start the stitch as soon as the window is ready
  bool upload = false;             // upload when the stitch allows, or a named stitched project at once
  bool quit_after_upload = false;  // the window's flags after an automatic stitch
  bool quit_after_stitch = false;
  bool exit_after_blend = false;
  bool upload_private = false;
  std::string project_path;  // the project file named on the command line (the last one)
  std::string title;
  std::string description;
  std::string tags;  // the tag words joined by single blanks
};

// One option that acts on the window, its stitcher, the settings or the
// process, with its values.
struct StitcherOption {
  std::string name;
  std::vector<std::string> values;
};

// The checked command line.
struct StitcherCommandLine {
  std::vector<StitcherOption> options;  // in the order given
  StitcherLaunchOptions launch;
  // Set when the line ends the run: 0 after "--help" (usage) and
  // "--test-ram-avail" (ram_test), 1 for a rejected argument (message).
  std::optional<int> end_status;
  bool usage = false;
  bool ram_test = false;
  std::string message;  // for standard error, with its line ends
};

// Checks args (index 0 is the program) and sorts them into options to apply
// and launch fields. Reads the file system only to find project files.
StitcherCommandLine read_stitcher_command_line(QStringList const& args);

// Applies the options to the window in their order, then gives the password
// field VELMORA_UPLOAD_PASSWORD when the line named no password. Returns the
// exit status when an option cannot be carried out (a file that cannot be
// read), after writing a message naming it to standard error.
std::optional<int> apply_stitcher_options(StitcherWindow& window, std::vector<StitcherOption> const& options);

// The actions after the pass: opens the project, fills the upload form,
// starts the update check (outside batch mode) and the automatic stitch or
// upload, whose flags the window has before it starts.
void run_launch_actions(StitcherWindow& window, StitcherLaunchOptions const& launch);

// The environment variable an upload password can come from.
constexpr const char* upload_password_variable = "VELMORA_UPLOAD_PASSWORD";
