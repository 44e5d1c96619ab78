// Stand-ins for the library log and error type until they are available.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace velmora::pending {

class DiscardBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c == EOF ? 0 : c; }
};

inline std::ostream& vlog(int) {
  static DiscardBuf buf;
  static std::ostream stream(&buf);
  return stream;
}

// The image library's "console" log at level 30.
inline std::ostream& console_log() { return vlog(30); }

[[noreturn]] inline void throw_exception(std::string const& message) {
  throw std::runtime_error(message);
}

__attribute__((format(printf, 1, 2))) inline std::string string_format(char const* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int const n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? n : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace velmora::pending

namespace velmora {
using pending::string_format;
using pending::throw_exception;
using pending::console_log;
using pending::vlog;
}  // namespace velmora
