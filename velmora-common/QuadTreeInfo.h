// Description of a tile pyramid: where the panorama lies in the full
// projection, the projection's size, the level count, tile size, folder and
// tile file suffix, with the level sizes and tile counts derived from them.
// (Tile file names, "r.info" and the camera model build on this.)
#pragma once

#include <string>

#include <vw/Math/BBox.h>
#include <vw/Math/Vector.h>

class QuadTreeInfo {
 public:
  // Empty box, projection (0, 0), -1 levels, tile size 0, no folder or suffix.
  QuadTreeInfo() = default;

  // The level count a box of this size needs: 1 for a panorama that fits one
  // tile, one more for each halving beyond.
  int get_nlevels() const;
  // Image size of level l (level m_nlevels-1 and above: the full box).
  vw::Vector2i image_size_at_level(int level) const;
  // Columns and rows of tiles that exist at a level.
  vw::Vector2i valid_tiles_at_level(int level) const;
  // Tiles of the whole described pyramid (0 when it has no levels).
  int count_tiles() const;
  // Tiles of a pyramid over a width x height image; 0 for an empty image or a
  // tile size below 1.
  static int count_tiles(int width, int height, int tile_size);

  vw::BBox2i m_bounding_box;      // panorama pixels within the full-resolution projection
  vw::Vector2i m_projection_size;  // the whole 360 x 180 degree projection
  int m_nlevels = -1;
  int m_tile_size = 0;
  std::string m_folder;
  std::string m_suffix;
};
