// Test helper: runs a scope under a process locale that writes numbers with a
// decimal comma, in the C library (printf, strtod) and in C++ streams, the way
// a German desktop session would. Code that writes files, logs or requests
// must not change its number texts under it.
//
// The C library locale is a minimal one built with localedef into a private
// temporary folder (only its number format differs from "C"; about 70 ms), or
// else the system's de_DE.UTF-8. comma_in_c_library() says whether either
// could be installed; the C++ global locale is always switched.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <locale>
#include <string>

#include "tests/common/support/TempDir.h"

extern char** environ;

namespace velmora_test {

class CommaLocale {
public:
  CommaLocale() {
    m_c_library = install_c_locale();
    std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  }
  ~CommaLocale() {
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  bool comma_in_c_library() const { return m_c_library; }

private:
  struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
    char do_thousands_sep() const override { return '.'; }
  };

  bool install_c_locale() {
    const std::string source = m_folder.write(
        "comma.src",
        "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
        "LC_COLLATE\ncopy \"POSIX\"\nEND LC_COLLATE\n"
        "LC_MONETARY\ncopy \"POSIX\"\nEND LC_MONETARY\n"
        "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 3;3\n"
        "END LC_NUMERIC\n"
        "LC_TIME\ncopy \"POSIX\"\nEND LC_TIME\n"
        "LC_MESSAGES\ncopy \"POSIX\"\nEND LC_MESSAGES\n");
    const std::string target = m_folder / "comma_TEST";
    const char* argv[] = {"localedef", "-i", source.c_str(), "-f", "ANSI_X3.4-1968",
                          target.c_str(), nullptr};
    pid_t pid;
    if (::posix_spawn(&pid, "/usr/bin/localedef", nullptr, nullptr, const_cast<char**>(argv),
                      environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);  // categories left out give warnings and status 1
      ScopedEnv locpath("LOCPATH", m_folder.path().c_str());
      if (std::setlocale(LC_ALL, "comma_TEST")) return true;
    }
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }

  TempDir m_folder;
  bool m_c_library = false;
};

}  // namespace velmora_test
