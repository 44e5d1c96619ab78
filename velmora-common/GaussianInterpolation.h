// Gaussian resampling kernel of the preview projection: a separable Gaussian
// over a support x support window, with weights taken from a table of 64
// sub-pixel phases per axis (positions quantised to 1/64 pixel).
//
// Weights are precomputed by init() and shared process-wide; between init()
// and cleanup() the table is only read, so any number of threads may sample.
// Colour and alpha are weighted alike (premultiplied colour stays
// premultiplied) and every channel sum is truncated toward zero, so a uniform
// area of value v samples to v or v - 1.
#pragma once

#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

#include "common/AbortHandler.h"

namespace vw {

class GaussianInterpolation {
public:
  static constexpr int frac_bits = 6;
  static constexpr int num_phases = 1 << frac_bits;

  static float stdev;   // standard deviation, in source pixels
  static float nstdev;  // window extent, in standard deviations
  static int radius;    // ceil(stdev * nstdev)
  static int support;   // 2 * radius: window width and height
  // num_phases rows of `support` weights; null outside init()/cleanup().
  static float* coeff;

  // Stores the settings, logs them and builds the weight table.
  static void init(float stdev, float nstdev);
  // Frees the table.
  static void cleanup();

  // The quantised sample position: integer part and phase of x * 64, floored.
  static void split(double x, int32& ix, int32& phase) {
    const int32 q = int32(std::floor(x * num_phases));
    ix = q >> frac_bits;
    phase = q & (num_phases - 1);
  }

  // Sample of any view (usually a zero edge extension) at (x, y).
  template <class ViewT>
  typename ViewT::pixel_type operator()(ViewT const& view, double x, double y, int32 p = 0) const {
    using P = typename ViewT::pixel_type;
    using T = PixelChannelT<P>;
    constexpr int N = PixelNumChannels<P>::value;
    check(view.cols(), view.rows());
    int32 ix, iy, fx, fy;
    split(x, ix, fx);
    split(y, iy, fy);
    const float* wx = coeff + fx * support;
    const float* wy = coeff + fy * support;
    float acc[N] = {};
    const int32 x0 = ix - radius + 1, y0 = iy - radius + 1;
    for (int j = 0; j < support; ++j)
      for (int i = 0; i < support; ++i) {
        const P px = view(x0 + i, y0 + j, p);
        const float w = wx[i] * wy[j];
        for (int c = 0; c < N; ++c) acc[c] += w * float(channel(px, c));
      }
    P out;
    for (int c = 0; c < N; ++c) channel(out, c) = T(int32(acc[c]));
    return out;
  }

  // Sample of an RGBA 8-bit picture read as zero outside its bounds; reads
  // the buffer directly when the window lies inside. Same result as
  // operator() over a zero edge extension.
  PixelRGBA<uint8> sample_zero_extended(ImageView<PixelRGBA<uint8>> const& image, double x, double y) const;

private:
  static void check(int32 cols, int32 rows) {
    VELMORA_ASSERT(coeff);
    VELMORA_ASSERT((cols << frac_bits) > 0);
    VELMORA_ASSERT((rows << frac_bits) > 0);
  }
};

}  // namespace vw
