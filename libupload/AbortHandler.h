// The program's own abort handler and assertion macro.
//
// Internal invariants that no input can reach are checked with
// VELMORA_ASSERT(expr). A failed check prints
// "<file>:<line>: failed assertion `<expr>'" to standard error and ends the
// process through global::abort_handler(), which prints
// "stitcher abort handler" and exits with status 1. The C library's abort()
// is left alone (no core dump, no SIGABRT), so the exit status is the same in
// every product and in every thread.
//
// Usable from every library above the image library (libupload, common,
// lowe-sift, velmora-common, uploader): include "libupload/AbortHandler.h"
// ("common/AbortHandler.h" forwards to it).
#pragma once

namespace global {

// Writes "stitcher abort handler\n" to standard error and ends the process with
// exit status 1 at once: no exit handlers or static destructors run, since
// other threads may still be using those objects. Never returns.
[[noreturn]] void abort_handler() noexcept;

// Writes "<file>:<line>: failed assertion `<expression>'\n" to standard error,
// flushes it and calls abort_handler(). Never returns.
[[noreturn]] void assertion_failed(const char* file, unsigned line,
                                   const char* expression) noexcept;

}  // namespace global

// Active in every build: the project never defines NDEBUG.
#define VELMORA_ASSERT(expr)                                                       \
  (static_cast<bool>(expr)                                                         \
       ? static_cast<void>(0)                                                      \
       : ::global::assertion_failed(__FILE__, static_cast<unsigned>(__LINE__), #expr))
