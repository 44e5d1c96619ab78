// Tile file paths of the blended pyramid for tile generators whose root tile
// is not the pyramid's root: a generator writing the subtree under a tile
// names its tiles relative to that tile, and the path function prefixes the
// tile's own quadrant digits, so the files land where the whole pyramid's
// tiles of the same names belong (tiles/r01/230/r0123012.jpg).
#pragma once

#include <string>
#include <utility>

#include <vw/Mosaic/QuadTreeGenerator.h>

// root + "/" + one folder per chunk-character piece of "r" + name that starts
// before the full name's length minus chunk + "/" + "r" + name. With chunk 3:
// "" -> root/r, "012" -> root/r01/r012, "0123012" -> root/r01/230/r0123012.
std::string get_translated_quadtree_path(std::string const& root, std::string const& name, int chunk);

// The path function of a generator whose root tile is the tile named prefix
// (its quadrant digits): a generated name maps to the file of prefix + name.
class TranslatedQuadtreePath {
public:
  explicit TranslatedQuadtreePath(std::string prefix) : m_prefix(std::move(prefix)) {}

  std::string operator()(vw::mosaic::QuadTreeGenerator const& generator, std::string const& name) const {
    return get_translated_quadtree_path(generator.get_name(), m_prefix + name, 3);
  }

  std::string const& prefix() const { return m_prefix; }

private:
  std::string m_prefix;
};
