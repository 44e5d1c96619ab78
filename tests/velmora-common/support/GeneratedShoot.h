// Test helper: shoots rendered by the shared test-shoot generator from the
// shared world photo, into a test's own temporary folder.
#pragma once

#include <string>

namespace velmora_test {

// The shared folder: VELMORA_SHARED_DIR from the environment (a work tree
// elsewhere), else the one beside the source tree.
std::string shared_folder();

// Whether the shared folder holds the generator; tests skip without it.
bool have_shoot_generator();

// The command that renders the shared world photo into the folder shoot
// with the generator's options (its standard output discarded).
std::string shoot_command(const std::string& shoot, const std::string& options);

}  // namespace velmora_test
