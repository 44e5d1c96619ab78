// The program's log files: dated names, switching the log to a new file and
// remembering which file is current.
//
// Every line of the program goes to the image library's log,
// vw::vw_out(level, "console"), with the threshold 30 (levels: 0 always,
// 10 errors and warnings, 20 information, 30 detail, 40 never written). This
// module owns the file stream behind that log once a redirect succeeded.
// Called on the GUI thread (and by start-up before the event loop).
#pragma once

#include <string>

// The threshold set with every log file opened and by start-up.
constexpr int log_debug_level = 30;

// Path of the file the log was last successfully redirected to; "" while no
// redirect has succeeded.
std::string current_log();

// "logYYYYMMDD-HHMMSS.txt" from the local date and time now (no folder).
std::string generate_log_filename();

// Switches the log to the file at path, opened for appending (an existing file
// is continued). Writes "Redirecting log to: <path>" to the old log, then
// "Redirect successful" into the new file, and returns true. When the file
// cannot be opened, logs "Open of <path> failed.  Not redirecting log." at
// level 10, changes nothing and returns false.
bool redirect_log(const std::string& path);
