#include "uploader/CommandLine.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

bool is_option(std::string const& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  return arg[1] == '-' || std::isalpha(static_cast<unsigned char>(arg[1]));
}

// The usage texts arrive with the stitcher's command line.
void stitch_usage() {}

void upload_usage() {}

std::optional<std::string> password_from_environment() {
  const char* value = std::getenv(kPasswordVariable);
  if (!value) return std::nullopt;
  return std::string(value);
}

namespace {

// Turns the terminal's echo off for its life, when standard input is one.
class EchoOff {
 public:
  EchoOff() : m_on(::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &m_saved) == 0) {
    if (!m_on) return;
    termios quiet = m_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs("Password: ", stderr);
  }
  ~EchoOff() {
    if (!m_on) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
    std::fputs("\n", stderr);
  }
  EchoOff(EchoOff const&) = delete;
  EchoOff& operator=(EchoOff const&) = delete;

 private:
  termios m_saved{};
  bool m_on;
};

}  // namespace

std::optional<std::string> password_argument(std::string const& value, std::istream& in) {
  if (value != "-") {
    std::fprintf(stderr,
                 "Warning: a password on the command line can be seen by other users of this "
                 "computer; set %s or give \"--password -\" and type it on standard input instead\n",
                 kPasswordVariable);
    return value;
  }
  std::string line;
  {
    std::optional<EchoOff> quiet;
    if (&in == &std::cin) quiet.emplace();
    if (!std::getline(in, line)) return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
