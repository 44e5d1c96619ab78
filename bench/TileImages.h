// Benchmark helper: 256-pixel tile images with detail at every scale, like a
// photograph, so that the JPEG decoder has real work.
#pragma once

#include <filesystem>

#include <vw/FileIO/ImageIO.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

#include "velmora-common/QuadTreeInfo.h"

inline vw::ImageView<vw::PixelRGB<vw::uint8>> textured_tile(int seed) {
  vw::ImageView<vw::PixelRGB<vw::uint8>> image(256, 256);
  unsigned state = 12345u + unsigned(seed) * 7919u;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      state = state * 1103515245u + 12345u;
      const int noise = int(state >> 27);
      image(x, y) = vw::PixelRGB<vw::uint8>(vw::uint8((x + seed * 17) / 2 + noise), vw::uint8((y * 3 + x) / 4 + noise),
                                            vw::uint8(((x ^ y) & 63) + 100 + noise));
    }
  return image;
}

// Writes every tile of every level of info, as a finished stitch leaves them.
inline void write_textured_pyramid(QuadTreeInfo const& info) {
  for (int level = 0; level < info.m_nlevels; ++level) {
    const vw::Vector2i n = info.valid_tiles_at_level(level);
    for (int y = 0; y < n.y(); ++y)
      for (int x = 0; x < n.x(); ++x) {
        const std::filesystem::path file = info.compute_tile_filename(x, y, level);
        std::filesystem::create_directories(file.parent_path());
        vw::write_image(file.string(), textured_tile(x + 7 * y + 31 * level));
      }
  }
}
