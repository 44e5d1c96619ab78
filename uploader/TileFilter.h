// One image filter of the viewer's tile filter set: a brightness and a gamma,
// applied in place to a tile converted to single precision (channels in
// [0, 1]). Held through shared pointers by a ScenegraphFilter.
#pragma once

#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

struct TileFilter {
  using FloatImage = vw::ImageView<vw::PixelRGB<float>>;

  // Brightness b: 1.0 leaves the image alone; below 1.0 every channel is
  // multiplied by b; above 1.0 every channel becomes b * c limited to
  // [0.001, 0.75], so brightened tiles never wash out to white.
  void apply_brightness_filter(FloatImage& image) const;
  // Every channel c becomes c^gamma (in double precision) limited to
  // [0.4, 0.99].
  void apply_gamma_filter(FloatImage& image) const;

  float m_brightness = 1.0f;
  float m_gamma = 1.0f;
};
