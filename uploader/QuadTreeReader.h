// The viewer's access to a tile pyramid: reads tile files as 8-bit RGB
// images and carries what every tile of the view shares (the pyramid's tile
// status set and projection, the tile filter set, the label-levels switch
// and the pager that refinement requests go to).
//
// Shared (through std::shared_ptr) by the window, the view, every
// level-of-detail node and every pending request, and read from the GUI and
// the pager threads; it is not changed after the window has set it up.
#pragma once

#include <memory>
#include <string>

#include "uploader/ScenegraphFilter.h"
#include "uploader/TileNode.h"
#include "velmora-common/Projection.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileStatusSet.h"

class QuadTreePager;

class QuadTreeReader {
 public:
  // A reader of the pyramid that tile_status_set schedules (which must not be
  // null), with an empty filter set; m_camera_model is the pyramid's
  // projection.
  explicit QuadTreeReader(std::shared_ptr<TileStatusSet> tile_status_set, bool label_levels = false,
                          QuadTreePager* pager = nullptr);
  virtual ~QuadTreeReader();

  QuadTreeInfo const& quadtree_info() const { return m_tile_status_set->quadtree_info(); }

  // The tile file (x, y, level) as 8-bit RGB; an empty image (0 x 0) when
  // the file is missing or cannot be read. With m_label_levels on, the image
  // carries its level mark (mark_level).
  TileNode::Image get_vw_image(int x, int y, int level) const;

  // Paints level red squares of side n / 20 in a grid ceil(sqrt(level))
  // squares wide around the centre of a square n x n image. Paints nothing
  // and returns false when the image is not square or the squares would
  // leave it.
  static bool mark_level(TileNode::Image& image, int level);

  std::shared_ptr<TileStatusSet> m_tile_status_set;
  ScenegraphFilter m_filter;
  bool m_label_levels = false;
  QuadTreePager* m_pager = nullptr;  // not owned
  std::shared_ptr<Projection> m_camera_model;
};
