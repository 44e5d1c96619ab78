// Tile pyramid description: level sizes and tile counts.
#include "velmora-common/QuadTreeInfo.h"

#include <algorithm>
#include <cmath>

int QuadTreeInfo::get_nlevels() const {
  if (m_tile_size <= 0) return 1;
  double const a = static_cast<double>(std::max(m_bounding_box.width(), m_bounding_box.height())) /
                   m_tile_size;
  return static_cast<int>(std::ceil(std::log(std::max(a, 1.0)) / std::log(2.0))) + 1;
}

vw::Vector2i QuadTreeInfo::image_size_at_level(int level) const {
  int w = m_bounding_box.width(), h = m_bounding_box.height();
  for (int l = m_nlevels - 1; l > level; --l) {
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
  return vw::Vector2i(w, h);
}

vw::Vector2i QuadTreeInfo::valid_tiles_at_level(int level) const {
  vw::Vector2i const size = image_size_at_level(level);
  int const t = std::max(m_tile_size, 1);
  return vw::Vector2i((size.x() + t - 1) / t, (size.y() + t - 1) / t);
}

int QuadTreeInfo::count_tiles() const {
  int total = 0;
  for (int level = 0; level < m_nlevels; ++level) {
    vw::Vector2i const tiles = valid_tiles_at_level(level);
    total += tiles.x() * tiles.y();
  }
  return total;
}

int QuadTreeInfo::count_tiles(int width, int height, int tile_size) {
  if (width <= 0 || height <= 0 || tile_size <= 0) return 0;
  int total = 0;
  for (;;) {
    total += ((width + tile_size - 1) / tile_size) * ((height + tile_size - 1) / tile_size);
    if (tile_size >= width && tile_size >= height) return total;
    width = (width + 1) / 2;
    height = (height + 1) / 2;
  }
}
