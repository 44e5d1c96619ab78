// Debug output of the vignetting estimate: the error image of a sample block
// in five styles (sample count, sample colour, grid column, picture, fit
// error of a random sample pair), the PostScript plot of the trusted samples
// over the fitted attenuation curve, and the helpers both use. The drawing
// operations themselves are VignetteBlock members (VignetteDiagnostics.cpp).
//
// Randomness: each image, colour table and plot starts its own Mersenne
// Twister seeded with 1, so two runs over one block draw alike; the plot's
// shuffles use the process-wide rand() as well.
#pragma once

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <vw/Image/PixelTypes.h>

using PixelRGB8 = vw::PixelRGB<vw::uint8>;

// Font size of the fit plot in plot units, also the unit of its label offsets.
extern float font_scale;
// Colour of plot dots whose residual was squashed.
extern PixelRGB8 const yellow;

// Uniform floats in [0, 1) from a 32-bit Mersenne Twister seeded with 1:
// float(x) / 2^32, drawn again when that rounds to 1.
class UniformRandom {
 public:
  float operator()();

 private:
  std::mt19937 m_gen{1};
};

// n colours spread over the RGB cube: each later colour is at least
// n^(-1/3) (in units of the cube's side) from every earlier one, when that
// can be found in n * 1000 draws (otherwise the last draw is taken).
std::shared_ptr<std::vector<PixelRGB8>> generate_random_rgb_colors(int n);

// The text with "(", ")" and "\" escaped for a PostScript string.
std::string ps_string(std::string const& text);
