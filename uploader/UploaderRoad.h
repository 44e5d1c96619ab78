// The uploader's road of start-up: from building the stand-alone uploader
// window to the end of the event loop, and the uploader's option pass that
// fills the window from the command line.
//
// With "--filename", "--title", "--username" and a password (any of its
// forms, see CommandLine.h) all given, Upload is pressed by itself 1500 ms
// after the event loop starts, so an upload can run unattended; with
// "--batch-mode" the program then ends by itself once the upload has ended.
// The window has no OpenGL view, so this needs no X display.
#pragma once

#include <QStringList>

#include <iosfwd>
#include <optional>
#include <string>

class SimpleUploadWindow;

// The delay of the automatic Upload press after the event loop starts.
inline constexpr int kAutomaticUploadDelayMs = 1500;

// What the uploader's option pass gathered besides what it handed the window.
struct UploaderOptions {
  std::string tags;  // the words of every "--tags", single blanks between
  bool image = false;
  bool title = false;
  bool username = false;
  bool password = false;
  bool starts_by_itself() const { return image && title && username && password; }
};

// The uploader's option pass over args from index 1, applied to window. A
// password from VELMORA_UPLOAD_PASSWORD comes first, so "--password" wins
// over it; "--password -" reads the line from `in`. Returns the exit status
// when the pass ends the run: 0 after "--help"; 1 for an argument it does not
// understand (an option whose values do not all follow it included),
// "--dry-run" (which the upload engine refuses) and "--password -" with
// nothing on standard input, each said on standard error.
std::optional<int> uploader_option_pass(const QStringList& args, SimpleUploadWindow& window,
                                        UploaderOptions& options, std::istream& in);

struct UploaderRoad {
  QStringList args;  // the application's arguments
  // Set when the option pass ended the run: start-up then skips its
  // shut-down steps.
  bool ended_by_option_pass = false;
};

// Runs the road; returns the exit status.
int run_uploader_road(UploaderRoad& road);
