// Test helper: runs the velmora program (or a link to it) as a child process
// the way a user without a desktop would: no X display, a HOME of the test's
// own, and, when given, a text on its standard input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/ToolRun.h"

namespace velmora_test {

inline const std::string kVelmora = VELMORA_BINARY_DIR "/uploader/velmora";

// Runs `program` in the folder `dir` (which also takes its output files) with
// HOME = `home`, without a display, the variables of `environment` added and
// `input` on its standard input.
inline ToolRun run_velmora_process(const std::vector<std::string>& args, const TempDir& dir,
                                   const std::string& home, const std::string& program = kVelmora,
                                   const std::string& input = "",
                                   std::vector<std::pair<std::string, std::string>> environment = {}) {
  ScopedEnv no_display("DISPLAY", nullptr);
  ScopedEnv no_platform("QT_QPA_PLATFORM", nullptr);
  ScopedEnv no_xauthority("XAUTHORITY", nullptr);
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv no_password("VELMORA_UPLOAD_PASSWORD", nullptr);
  environment.insert(environment.begin(), {{"HOME", home}, {"XDG_RUNTIME_DIR", dir.path()}});
  const pid_t pid = start_tool(program, args, dir.path(), dir.path(), environment, [&input] {
    // A pipe's buffer holds a short text before anybody reads it.
    if (input.empty()) return;
    int ends[2];
    if (::pipe(ends) != 0) _exit(125);
    if (::write(ends[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) _exit(125);
    ::close(ends[1]);
    ::dup2(ends[0], 0);
    ::close(ends[0]);
  });
  return finish_tool(pid, dir.path());
}

}  // namespace velmora_test
