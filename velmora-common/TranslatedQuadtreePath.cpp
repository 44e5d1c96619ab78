// Tiered tile paths under a prefix (the tile path rule of the pyramid).
#include "velmora-common/TranslatedQuadtreePath.h"

std::string get_translated_quadtree_path(std::string const& root, std::string const& name, int chunk) {
  return vw::mosaic::QuadTreeGenerator::tiered_path(root, name, chunk);
}
