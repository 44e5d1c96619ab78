// The upload library's own levelled log: a message of level L is written when
// L <= the process-wide threshold, optionally prefixed by the local time.
//
// Levels: 0 always (errors, failures, dumps), 10, 19 (one line per request),
// 20, 30 (begin and end of serial transfers and transfer passes), 40 (every
// libcurl call, descriptor sets, full POST arguments).
//
// Usage: velmora::vlog(19) << "HTTP get " << url << std::endl;
// Fetch the stream once per line: the time prefix is written at the fetch.
// Each thread gets its own stream object; a line reaches the target buffer
// whole, under one lock, when it ends or is flushed, so lines of different
// threads never interleave.
#pragma once

#include <climits>
#include <ostream>
#include <string>

namespace velmora {

// A message level or threshold (an int so that callers may write vlog(19)).
using MessageLevel = int;

void set_vlog_level(MessageLevel level);
MessageLevel get_vlog_level();
void set_vlog_time_prepend(bool on);
// From now on the library log writes into os's current buffer; os and its
// buffer must outlive all later logging.
void set_vlog_output_stream(std::ostream& os);

// The library stream when low <= threshold < high, else a discarding stream.
std::ostream& vlog_interval(MessageLevel low, MessageLevel high);
// vlog_interval(level, INT_MAX).
std::ostream& vlog(MessageLevel level);

namespace internal {
// The local time as "%Y-%m-%d %H:%M:%S".
std::string current_posix_time_string();
}  // namespace internal

}  // namespace velmora
