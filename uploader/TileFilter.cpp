// Brightness and gamma of the viewer's tile filters.
#include "uploader/TileFilter.h"

#include <algorithm>
#include <cmath>

namespace {

template <class F>
void for_each_channel(TileFilter::FloatImage& image, F f) {
  // The image is changed in place, row by row, with f applied to each of the three channels
  // separately.
  for (vw::int32 y = 0; y < image.rows(); ++y)
    for (vw::int32 x = 0; x < image.cols(); ++x) {
      vw::PixelRGB<float>& px = image(x, y);
      for (int c = 0; c < 3; ++c) px[c] = f(px[c]);
    }
}

}  // namespace

void TileFilter::apply_brightness_filter(FloatImage& image) const {
  const float b = m_brightness;
  if (b == 1.0f) return;
  if (b < 1.0f)
    for_each_channel(image, [b](float c) { return c * b; });
  else
    for_each_channel(image, [b](float c) { return std::clamp(b * c, 0.001f, 0.75f); });
}

void TileFilter::apply_gamma_filter(FloatImage& image) const {
  const double g = m_gamma;
  for_each_channel(image, [g](float c) {
    // There is no early return, so even at gamma 1 the clamp applies: c = 1 becomes 0.99 and c =
    // 0.25 becomes 0.4.
    return static_cast<float>(std::clamp(std::pow(static_cast<double>(c), g), 0.4, 0.99));
  });
}
