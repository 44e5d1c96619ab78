// Test helper: writes a gradient JPEG picture of a given size through the
// image library (red follows x, green follows y, blue 128).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <vw/FileIO/DiskImageResource.h>

namespace velmora_test {

inline void write_gradient_jpeg(std::string const& path, int w, int h) {
  std::vector<unsigned char> pixels(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* px = &pixels[(std::size_t(y) * w + x) * 3];
      px[0] = static_cast<unsigned char>(x);
      px[1] = static_cast<unsigned char>(y);
      px[2] = 128;
    }
  vw::ImageFormat format(w, h, 1, vw::VW_PIXEL_RGB, vw::VW_CHANNEL_UINT8);
  auto out = vw::DiskImageResource::create(path, format);
  out->write(vw::ImageBuffer(pixels.data(), format), vw::BBox2i(0, 0, w, h));
  out->flush();
}

}  // namespace velmora_test
