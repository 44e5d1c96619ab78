// The tile filter set a tile reader carries, with a generation number: every
// change of the filter list makes a new generation, so a pass over the scene
// re-filters exactly the tiles whose texture was made for an older one.
//
// A re-filtered tile starts again from the tile as read (TileNode's
// m_source_image), so filters never accumulate. Only the brightness of the
// last filter is applied. Runs in the GUI thread: it replaces textures of
// nodes in the scene.
#pragma once

#include <memory>
#include <vector>

#include "uploader/TileFilter.h"

namespace osg {
class Node;
}
class TileNode;

class ScenegraphFilter {
 public:
  // Generation 1, no filters.
  ScenegraphFilter() = default;

  // Appends the filter and starts a new generation.
  void add_filter(std::shared_ptr<TileFilter> filter);

  // Re-filters the node when its generation is not the current one: 1 if it
  // did (the node then holds a new texture and the current generation), 0 if
  // the node was current.
  int filter_tile_node(TileNode* node) const;
  // The number of tile nodes re-filtered in the subgraph under node (0 for
  // null): every child of every group, shown or not, and the node itself.
  int filter_scenegraph(osg::Node* node) const;

  int m_generation = 1;
  std::vector<std::shared_ptr<TileFilter>> m_filters;
};
