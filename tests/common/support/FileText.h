// Test helper: the whole content of a file ("" when it cannot be read).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace velmora_test {

inline std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velmora_test
