// Shoots of the shared test-shoot generator.
#include "tests/velmora-common/support/GeneratedShoot.h"

#include <cstdlib>
#include <filesystem>

namespace velmora_test {

// The environment variable, when set and non-empty, overrides the built-in VELMORA_SHARED_DIR.
std::string shared_folder() {
  const char* env = std::getenv("VELMORA_SHARED_DIR");
  return env && *env ? env : VELMORA_SHARED_DIR;
}

bool have_shoot_generator() { return std::filesystem::exists(shared_folder() + "/tools/make_shoot.py"); }

// Paths are single-quoted for the shell, but options is inserted unquoted, so the shell splits it
// into words; standard output is discarded.
std::string shoot_command(const std::string& shoot, const std::string& options) {
  const std::string shared = shared_folder();
  return "/usr/bin/python3 '" + shared + "/tools/make_shoot.py' '" + shared + "/data/world-elephants.jpg' '" + shoot +
         "' " + options + " > /dev/null";
}

}  // namespace velmora_test
