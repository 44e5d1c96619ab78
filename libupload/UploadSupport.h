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

[[noreturn]] inline void throw_exception(std::string const& message) {
  throw std::runtime_error(message);
}

__attribute__((format(printf, 1, 2))) inline std::string string_format(char const* format, ...) {
  va_list args;
  va_start(args, format);
  char buf[1024];
  int const n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(buf, std::min<std::size_t>(n, sizeof buf - 1));
}

}  // namespace velmora::pending

namespace velmora {
using pending::string_format;
using pending::throw_exception;
using pending::vlog;
}  // namespace velmora
