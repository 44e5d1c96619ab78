// Names of pyramid tiles on disk and on the wire: "r" followed by one
// quadrant digit per level from the coarsest down ('0' + x bit + 2 * y bit),
// with the leading three-character pieces of the name as nested folders so
// that no folder grows large. The stitcher's tile files and the upload
// service's tile names follow this one rule.
#pragma once

#include <string>

namespace velmora {

// One quadrant digit per level, from bit level-1 of x and y down to bit 0;
// empty for level 0.
std::string tile_relative_name(unsigned x, unsigned y, unsigned level);

// The tile's path below the pyramid folder, without suffix: "/" + each
// three-character piece of "r" + relative name for as long as more characters
// follow the piece, then "/" + the whole name ("/r", "/r31", "/r01/230/r0123012").
std::string tile_path(unsigned x, unsigned y, unsigned level);

}  // namespace velmora
