// Text helpers shared by the experimental vignetting/response/exposure
// estimator (namespace VEC): its log stream and its 17-digit number form.
#pragma once

#include <vw/Core/Log.h>

#include <charconv>
#include <ostream>
#include <stdexcept>
#include <string>

namespace VEC {

// Every trace line of the estimator: channel "console", level 0 (always written).
inline std::ostream& log() { return vw::vw_out(vw::ErrorMessage, "console"); }

// A number as printf "%.17g" writes it, in the "C" conventions whatever the locale.
inline std::string g17(double v) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 17);
  return std::string(buffer, result.ptr);
}

// A whole token as a number; anything else is an error naming the file and the token.
template <class T>
T parse_token(const std::string& token, const std::string& file) {
  T value{};
  const char* end = token.data() + token.size();
  const auto result = std::from_chars(token.data(), end, value);
  if (token.empty() || result.ec != std::errc() || result.ptr != end)
    throw std::runtime_error(file + ": \"" + token + "\" is not the number expected");
  return value;
}

}  // namespace VEC
