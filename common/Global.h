// Process-wide flags of the program (namespace global) and the record of
// unexpected errors.
//
// An exception that reaches a catch site which did not expect it is recorded
// with global::unexpected_exception: one line appended to a fixed buffer of
// 1023 characters (each piece of the line only if it fits whole) and the same
// line written to the log. At the end of the run start-up shows the buffer to
// the user (global::report_unexpected_exception_to_user, in the application).
//
// The flags are set by start-up before any job runs; see each one for the
// exceptions to that rule.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>

namespace global {

// No dialogs: batch-mode dialogs are logged and end the run ("--batch-mode").
extern bool batch_mode;
// Worker threads for parallel work; 0 until start-up sets it.
extern int max_num_threads;
// The error stored by a window (or a batch-mode dialog) for start-up to report
// after the event loop. Written on the GUI thread only.
extern std::unique_ptr<std::exception> exception;
// An error is stored; windows skip their message boxes.
extern bool threw_exception;
// The alignment writes debug scene files of the matches ("--output-ive").
extern bool output_ive;
// Recording an unexpected exception then waits for a debugger for ever.
extern bool debug_unexpected_exceptions;
// A stitch step failed with 99 MB or less free in the data directory; set on
// the stitch thread before it signals its abort to the window.
extern std::atomic<bool> out_of_disk_space;

// Size of the record buffer, its final NUL included.
constexpr int unexpected_exception_info_size = 1024;
// All records of this run: a NUL-terminated text of at most 1023 characters.
// Read it through unexpected_exception_text() while other threads may record.
extern char unexpected_exception_info[unexpected_exception_info_size];

// Stores e in global::exception (releasing any stored before) and sets
// global::threw_exception.
void store_exception(std::unique_ptr<std::exception> e);

// Appends "Unexpected exception " + e.what() + " caught in " + (where + " ")
// + file + "/" + line + "\n" to the buffer, each piece only if it fits whole,
// and writes what this record appended to the log at level 0. where may be
// null. Safe from any thread; never throws.
void unexpected_exception(const std::exception& e, const char* file, int line,
                          const char* where) noexcept;

// Appends text to the buffer under the same rule, without logging.
void ue_log(const char* text) noexcept;

// A copy of the buffer, taken under the records' lock.
std::string unexpected_exception_text();

}  // namespace global
