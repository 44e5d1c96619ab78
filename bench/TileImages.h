// Benchmark helper: 256-pixel tile images with detail at every scale, like a
// photograph, so that the JPEG decoder has real work.
#pragma once

#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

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
