// Building the viewer's tile nodes: a tile of the pyramid becomes a textured
// patch of the unit sphere around the viewer, whose vertices are the
// directions of the tile's pixels under the pyramid's projection, so that
// the panorama is seen undistorted from the centre.
#pragma once

#include <memory>

#include <osg/FrameStamp>
#include <osg/ref_ptr>

#include <vw/Math/BBox.h>

#include "uploader/TileNode.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileIndex.h"

class QuadTreeLOD;
class QuadTreeReader;

struct CreateTile {
  // The tile's node, or null when its file is missing, cannot be decoded or
  // is not a square of the pyramid's tile size. The grid has one vertex per
  // 32 tile pixels plus 2 in each direction (10 x 10 for 256-pixel tiles),
  // stored as triangle strips drawn directly (no display list, no vertex
  // buffer object). The caller holds the pager's tile mutex, so only one
  // tile is read and built at a time.
  static osg::ref_ptr<TileNode> generateTile(QuadTreeReader const& reader, TileIndex const& tile_index);

  // Starts the refinement of lod, the tile tile_index: attaches an empty
  // QuadGroup (depth test off) as its child 1 and files the request for the
  // four children with the reader's pager, as LODs when they are above the
  // finest level. GUI thread (the tree's cull).
  static void generateLODGroup(QuadTreeLOD* lod, std::shared_ptr<QuadTreeReader> const& reader,
                               TileIndex const& tile_index, osg::FrameStamp const* frame_stamp);
};

// Full-resolution pixels the tile covers, from the box's minimum corner, not
// clipped to the panorama: (1 << (levels - level - 1)) tile sizes square.
vw::BBox2i get_tile_bbox(QuadTreeInfo const& info, TileIndex const& tile_index);
