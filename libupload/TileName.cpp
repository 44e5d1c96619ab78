// Quadrant-digit tile names and their folder rule.
#include "libupload/TileName.h"

namespace velmora {

std::string tile_relative_name(unsigned x, unsigned y, unsigned level) {
  std::string name;
  name.reserve(level);
  for (unsigned b = level; b-- > 0;) {
    // Bits beyond the width of unsigned are zero, not undefined.
    unsigned const xb = b < 32 ? (x >> b) & 1u : 0u;
    unsigned const yb = b < 32 ? (y >> b) & 1u : 0u;
    name += static_cast<char>('0' + xb + 2 * yb);
  }
  return name;
}

std::string tile_path(unsigned x, unsigned y, unsigned level) {
  std::string const name = "r" + tile_relative_name(x, y, level);
  std::string path;
  path.reserve(name.size() + name.size() / 3 + 1);
  for (std::size_t k = 0; k + 3 < name.size(); k += 3) {
    path += '/';
    path.append(name, k, 3);
  }
  path += '/';
  path += name;
  return path;
}

}  // namespace velmora
