// Program start-up, shared by both products of the program, the stitcher and
// the stand-alone uploader: the process-wide state (block cache, settings, GUI
// application, logs folder and log file, log levels, worker count, libcurl),
// the early option pass, the record of the run in the log, the product choice
// and then that product's road from its window to the end of the event loop
// (StitcherRoad.h, UploaderRoad.h).
//
// `main` only calls run_velmora, so tests run the whole start-up in-process.
//
// Display: "--xvfb" starts a private X display before the application exists.
// With neither "DISPLAY" nor "--xvfb" (and no "QT_QPA_PLATFORM" of the
// user's) the application runs on Qt's offscreen platform: the early options
// and the uploader work everywhere, but the stitcher's window, whose OpenGL
// view needs an X display, is not built there: the run ends with status 1 and
// says so.
#pragma once

#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QPixmap;
class QWidget;

// Test seams of the start-up; a default-made value gives the program's own
// behaviour.
struct StartupHooks {
  // The installed memory the memory check sees, in KiB (total_ram_kilobytes
  // when empty).
  std::function<std::uint64_t()> installed_ram_kilobytes;
  // The two-second pause with the splash picture shown.
  bool splash_pause = true;
  // Called once the product's window is shown, before the memory check.
  std::function<void(QWidget*)> window_shown;
};

// The whole run: common start-up, early options, the product's road and the
// shut-down. Returns the exit status. argv[0] is the program as it was
// started (a link's own name counts).
int run_velmora(int argc, char** argv, const StartupHooks& hooks = {});

// Loads the picture file at `path` into `pixmap`; logs "load_pixmap: Read " or
// "load_pixmap: Couldn't read " and the path at level 30.
bool load_pixmap(QPixmap& pixmap, const QString& path);

// The switches the early option pass hands to the rest of start-up.
struct EarlyOptions {
  bool uploader_requested = false;  // "-u"
  bool log_file = true;             // cleared by "--nolog"
};

// The early option pass over args (index 0 is the program), before the log
// file exists: product, log file, batch mode, version and the diagnostic
// commands. Sets global::batch_mode and the version numbers. Returns the exit
// status when an option ends the run ("--version", "--set-version" with a bad
// version, a failed "--malloc-gb", a diagnostic command).
std::optional<int> early_option_pass(const QStringList& args, EarlyOptions& options);

// "command:" followed by " " + each argument from index 0, an argument that
// follows "--password" written as "xxx".
std::string logged_command_line(const QStringList& args);

// True when the uploader runs: the last component of argv0 contains "Upload"
// (case counts), or "-u" was given.
bool runs_uploader(const std::string& argv0, bool uploader_requested);

// The memory check of the stitcher's window (StitcherWindow::checkRam) for
// `kilobytes` of installed memory: true at once above 900000 KiB; otherwise
// the "Not enough RAM" question (in batch mode only its batch-dialog record)
// and true unless the answer was Quit.
bool check_installed_ram(QWidget* parent, std::uint64_t kilobytes);
