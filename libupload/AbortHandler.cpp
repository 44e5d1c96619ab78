// The program's own abort handler: see AbortHandler.h.
#include "libupload/AbortHandler.h"

#include <cstdio>
#include <cstdlib>

namespace global {

void abort_handler() noexcept {
  std::fputs("stitcher abort handler\n", stderr);
  // Flushed by hand because _Exit below does not flush stdio streams.
  std::fflush(stderr);
  std::_Exit(1);
}

void assertion_failed(const char* file, unsigned line, const char* expression) noexcept {
  std::fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expression);
  std::fflush(stderr);
  // Ends through the same path as a direct abort, so the exit status stays 1.
  abort_handler();
}

}  // namespace global
