// Gaussian resampling kernel with a 64-phase weight table.
#include "velmora-common/GaussianInterpolation.h"

#include <cmath>

#include <vw/Core/Log.h>

namespace vw {

// This state is static and shared by every sampler; init must run before any sampling, because
// check() asserts that coeff is set.
float GaussianInterpolation::stdev = 0.0f;
float GaussianInterpolation::nstdev = 0.0f;
int GaussianInterpolation::radius = 0;
int GaussianInterpolation::support = 0;
float* GaussianInterpolation::coeff = nullptr;

void GaussianInterpolation::init(float stdev_, float nstdev_) {
  stdev = stdev_;
  nstdev = nstdev_;
  const float extent = stdev * nstdev;  // single precision on purpose: 0.8 * 2.5 is exactly 2
  // For example, stdev 0.8 and nstdev 2.5 give an extent of 2, a radius of 2 and a support of 4.
  radius = int(std::ceil(extent));
  support = 2 * radius;
  vw_out(DebugMessage, "console") << "GaussianInterpolation::init stdev=" << stdev << " nstdev=" << nstdev
                                  << " radius=" << radius << " support=" << support << " frac_bits=" << frac_bits
                                  << "\n";
  // A table left by an earlier run that ended early is replaced.
  delete[] coeff;
  // At least one float is allocated, so a support of 0 still leaves a non-null table.
  coeff = new float[std::size_t(num_phases) * std::size_t(support > 0 ? support : 1)];
  const float two_var = stdev * (2 * stdev);
  for (int p = 0; p < num_phases; ++p) {
    float* row = coeff + p * support;
    // Phase p covers offsets [p/64, (p+1)/64) past the integer position, and its weights are taken
    // at the centre of that interval.
    const double o = (p + 0.5) / num_phases;
    float sum = 0.0f;
    for (int j = 0; j < support; ++j) {
      // Tap j sits at integer offset t from ix, running from -radius + 1 to radius (with radius 2,
      // t is -1, 0, 1, 2); d is its distance from the sample point.
      const int t = j - radius + 1;
      const float d = float(double(t) - o);
      row[j] = std::exp(-d * d / two_var);
      sum += row[j];
    }
    // Each row is normalised to sum to 1, so a uniform area keeps its value up to float rounding.
    for (int j = 0; j < support; ++j) row[j] /= sum;
  }
}

void GaussianInterpolation::cleanup() {
  delete[] coeff;
  coeff = nullptr;
}

PixelRGBA<uint8> GaussianInterpolation::sample_zero_extended(ImageView<PixelRGBA<uint8>> const& image, double x,
                                                             double y) const {
  check(image.cols(), image.rows());
  int32 ix, iy, fx, fy;
  split(x, ix, fx);
  split(y, iy, fy);
  // The window's first pixel is offset by the same -radius + 1 as tap 0 in init.
  const int32 x0 = ix - radius + 1, y0 = iy - radius + 1;
  const int s = support;
  const float* wx = coeff + fx * s;
  const float* wy = coeff + fy * s;
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  const bool inside = x0 >= 0 && y0 >= 0 && x0 + s <= image.cols() && y0 + s <= image.rows();
  if (inside) {
    for (int j = 0; j < s; ++j) {
      // The fast path reads each pixel as 4 consecutive bytes from one row start, so the window
      // must lie wholly inside the image, as tested by `inside`.
      const uint8* src = reinterpret_cast<const uint8*>(&image(x0, y0 + j));
      for (int i = 0; i < s; ++i) {
        const float w = wx[i] * wy[j];
        for (int c = 0; c < 4; ++c) acc[c] += w * float(src[4 * i + c]);
      }
    }
  } else {
    // Border windows: the pixels outside contribute zero, in the same order.
    for (int j = 0; j < s; ++j) {
      const int32 yy = y0 + j;
      const bool row_in = yy >= 0 && yy < image.rows();
      for (int i = 0; i < s; ++i) {
        const int32 xx = x0 + i;
        const float w = wx[i] * wy[j];
        uint8 v[4] = {0, 0, 0, 0};
        if (row_in && xx >= 0 && xx < image.cols()) {
          const PixelRGBA<uint8>& q = image(xx, yy);
          for (int c = 0; c < 4; ++c) v[c] = channel(q, c);
        }
        for (int c = 0; c < 4; ++c) acc[c] += w * float(v[c]);
      }
    }
  }
  PixelRGBA<uint8> out;
  for (int c = 0; c < 4; ++c) channel(out, c) = uint8(int32(acc[c]));
  return out;
}

}  // namespace vw
