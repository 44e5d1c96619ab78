// The process-wide log of the image library: leveled, channelled line output.
//
//   vw::vw_out(vw::DebugMessage, "console") << "pass 2 done, " << n << " tiles\n";
//
// A line is written when its level is at most the threshold (set_debug_level).
// Each thread composes its lines in a buffer of its own; a line goes to the
// output stream whole, under the log's lock, when its '\n' (or std::endl)
// arrives, so lines of concurrent threads never interleave. A text without a
// final newline stays buffered until that thread ends its line.
//
// The stream vw_out returns is the calling thread's own: keep no reference to
// it across threads. Its number format is reset at every vw_out call ("C"
// conventions, six significant digits), so a manipulator never leaks from one
// statement into the next. A filtered-out level gets a stream that discards
// everything without formatting.
#pragma once

#include <ostream>
#include <string>

namespace vw {

// The levels the system uses (a plain int is accepted everywhere).
enum MessageLevel {
  ErrorMessage = 0,          // always written
  WarningMessage = 10,       // errors and warnings
  InfoMessage = 20,          // information
  DebugMessage = 30,         // step-by-step detail
  VerboseDebugMessage = 40,  // never written at the usual threshold
};

// The calling thread's line stream when level <= the threshold, otherwise a
// stream that discards everything. Every channel ("console", "math") goes to
// the one output stream.
std::ostream& vw_out(int level = InfoMessage, const std::string& channel = "console");

// The threshold: lines of a higher level are dropped. Starts at 30.
void set_debug_level(int level);
int debug_level();

// Makes stream the log's output (std::cout at program start). The switch
// happens under the log's lock: once this returns, no thread writes into the
// previous stream any more, so its owner may close it. The caller keeps
// stream alive until it is replaced.
void set_output_stream(std::ostream& stream);

// Flushes the output stream under the log's lock (lines still being composed
// by other threads are not part of it).
void flush_log();

}  // namespace vw
