// Test helper: the tile files of a stitched pyramid, each a 256 x 256 JPEG
// with a picture of its own so that a test can tell that every tile went out
// unchanged, and the pyramid the upload tests share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <vw/Math/BBox.h>
#include <vw/Math/Vector.h>

#include "libupload/JpegTranslator.h"
#include "libupload/QuadTree.h"
#include "libupload/Utils.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileIndex.h"

namespace velmora_test {

// 1500 x 700 pixels at (300, 200) of a 4000 x 2000 projection: 4 levels of
// 256-pixel tiles (1, 2, 6 and 18 tiles); with 2 pass-2 levels pass 1
// writes levels 0 and 1 and pass 2 the subtrees of the 2 work tiles at
// level 1.
inline QuadTreeInfo small_pyramid(std::string const& folder) {
  return QuadTreeInfo(vw::BBox2i(300, 200, 1500, 700), vw::Vector2i(4000, 2000), 256, folder, "jpg");
}

inline std::string tile_bytes(TileIndex const& t) {
  velmora::Tile tile(256, 256, 256 * 256);
  for (unsigned row = 0; row < 256; ++row)
    for (unsigned col = 0; col < 256; ++col)
      tile.set_pixel(row, col, velmora::Pixel(std::uint8_t(col + 40 * t.x), std::uint8_t(row + 40 * t.y),
                                              std::uint8_t(60 * t.level + ((col ^ row) & 16)), 255));
  velmora::JpegTranslator jpeg;
  unsigned len = 0;
  void* data = jpeg.translate(&tile, &len);
  std::string bytes(static_cast<char const*>(data), len);
  jpeg.free(data);
  return bytes;
}

// Writes the tiles of levels first to last that lie below root (the root's
// own level included), as a stitch does.
inline void write_tiles(QuadTreeInfo const& info, int first, int last,
                        TileIndex const& root = TileIndex(0, 0, 0)) {
  for (int level = first; level <= last; ++level) {
    const int d = level - root.level;
    const vw::Vector2i valid = info.valid_tiles_at_level(level);
    for (int y = root.y << d; y < ((root.y + 1) << d) && y < valid.y(); ++y)
      for (int x = root.x << d; x < ((root.x + 1) << d) && x < valid.x(); ++x) {
        const std::filesystem::path p = info.compute_tile_filename(x, y, level);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << tile_bytes(TileIndex(x, y, level));
      }
  }
}

}  // namespace velmora_test
