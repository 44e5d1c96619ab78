// Test helper: shoots rendered by the project's shoot renderer
// (tests/support/render_shoot.py, see its --help for the options and the
// layout of truth.json) from the world photo in tests/support/world, into a
// test's own temporary folder. Header-only, so that QTest programs, built
// from one source each, can use it too.
#pragma once

#include <string>

namespace velmora_test {

inline std::string shoot_renderer() { return VELMORA_SOURCE_DIR "/tests/support/render_shoot.py"; }

inline std::string world_photo() { return VELMORA_SOURCE_DIR "/tests/support/world/world-elephants.jpg"; }

// The command that renders the world photo into the folder shoot with the
// renderer's options (its standard output discarded).
inline std::string shoot_command(const std::string& shoot, const std::string& options) {
  return "/usr/bin/python3 '" + shoot_renderer() + "' '" + world_photo() + "' '" + shoot + "' " + options +
         " > /dev/null";
}

}  // namespace velmora_test
