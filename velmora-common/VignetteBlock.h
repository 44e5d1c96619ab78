// The sample block of the vignetting estimate: every picture rendered at a
// small scale into one output grid, one cell per output pixel, one sample per
// picture covering that pixel (its normalised source radius and luminance).
// Two samples of a cell from neighbouring pictures see one scene point at two
// radii; the curve fits (VignetteCurveFit.h, ratio least squares on the
// attenuation 1 + c0 r^2 + c1 r^4) compare exactly such samples.
//
// The block also keeps which neighbouring picture pairs are trusted, the
// coverage histogram, the rendered sizes (for medians) and a summary picture
// of the smallest radius per pixel; its debug output (error image, fit plot)
// is in VignetteDiagnostics.h.
//
// Single-threaded: only the stitch thread touches a block.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <vw/Core/ProgressCallback.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>
#include <vw/Math/BBox.h>
#include <vw/Math/Vector.h>

#include "velmora-common/CameraResponse.h"
#include "velmora-common/ImageProjector.h"

class VelmoraProjector;
class VignetteCurve;

// A grid location of a projector: column -1 and W are the wrapped copies of
// the last and the first column of a panorama that closes 360 degrees.
struct VignetteGridLoc {
  std::int16_t x = 0;
  std::int16_t y = 0;

  VignetteGridLoc() = default;
  VignetteGridLoc(int x_, int y_) : x(std::int16_t(x_)), y(std::int16_t(y_)) {}
  auto operator<=>(VignetteGridLoc const&) const = default;
};
// "Vector2(x,y)", the image library's notation.
std::ostream& operator<<(std::ostream& out, VignetteGridLoc const& loc);

// One sample: where in its picture an output pixel came from and how bright
// it is there.
struct VignettePoint {
  float m_radius = 0;     // source distance from the centre / half the shorter side
  float m_luminance = 0;  // coverage removed; linear radiance with a response
  VignetteGridLoc m_gridloc;
  vw::PixelRGB<vw::uint8> m_rgb;  // straight colour (coverage removed)
  float m_alpha = 0;              // coverage, alpha / 255

  VignettePoint() = default;
  // Pixel (x, y) of a rendered picture whose box starts at box_min.
  VignettePoint(vw::ImageView<PixelRGBA8> const& image, VignetteGridLoc loc, int x, int y, vw::Vector2i const& box_min,
                ContinuousCameraTransform const& transform, vw::Vector2i const& source_size,
                std::shared_ptr<CameraResponse> const& response);

  // The normalised radius of the source position of output pixel
  // (x + box_min): the position the projector sampled for that pixel (its
  // reverse map of the pixel's integer position, in the subsampled picture),
  // measured exactly as the vignetting corrector measures the radius of the
  // pixels it corrects, so that the curve fitted is the curve removed.
  static float calc_radius_from_projected(int x, int y, vw::Vector2i const& box_min,
                                          ContinuousCameraTransform const& transform,
                                          vw::Vector2i const& source_size);
  // 0.3 R + 0.59 G + 0.11 B of the straight colour; with a response the
  // weighted sum of the channels' radiances. Alpha 0 gives 0.
  static float calc_luminance(PixelRGBA8 const& pixel, std::shared_ptr<CameraResponse> const& response);
};

// Median of integers: the upper middle of an even count.
class MedianAccum {
 public:
  void add(int v) { m_vec.push_back(v); }
  // Sorts the values in place; there must be at least one.
  int median();

  std::vector<int> m_vec;
};

// Fixed-cell text table of the error grid: every cell has a dashed top line
// and a bar in its fourth column. Text rows end in a newline.
class Ascii {
 public:
  Ascii(int nx, int ny, int sx, int sy);

  // Copies text into row y from column x on; it must fit the row.
  void put(int x, int y, std::string const& text);
  // Text about the pair a-b at row offset k (0, 0.1, 0.2, 0.3 of a cell):
  // midway between the two cells, shifted one cell right for column -1.
  void put_pair(VignetteGridLoc a, VignetteGridLoc b, double k, std::string const& text);
  // The label of one picture at the top-left corner of its cell.
  void put_label(VignetteGridLoc g, std::string const& text);

  std::string const& text() const { return m_arr; }

  int m_nx, m_ny, m_sx, m_sy;
  int m_row_length;
  std::string m_arr;
};

namespace Vignette {
// Power of two that brings the shorter side of a picture of the given mean
// size to about 32 pixels: round(log2(min / 32)), at least 0.
int log2_vignette_subsample(vw::Vector2i const& mean_input_image_size);
// Number of pair results trusted: nresults * fraction (in float) rounded
// half up.
int trusted_pair_count(int nresults, float fraction);
}  // namespace Vignette

class VignetteBlock {
 public:
  using ErrorImageStyle = int;
  using Cell = std::vector<VignettePoint>;

  // box: the output pixels the block covers (must not be empty); grid: the
  // picture grid (W, H). -1 selects the defaults: thresholds 0.01 (global)
  // and 100 (pair), error-image style 5.
  VignetteBlock(vw::BBox2i const& box, vw::Vector2i const& grid_size, float error_threshold_global,
                float error_threshold_pair, bool trust_all, ErrorImageStyle error_image_style);
  VignetteBlock(VignetteBlock const&) = delete;
  VignetteBlock& operator=(VignetteBlock const&) = delete;
  // Logs the coverage histogram.
  ~VignetteBlock();

  // The cell of block pixel (x, y).
  Cell const& point_vec(int x, int y) const;

  // Adds one rendered picture (RGBA, premultiplied, exactly the box's size)
  // of the projector at loc; source_size is the picture's size at the
  // rendering subsample; response may be null (a linear camera).
  void add_input_image(vw::ImageView<PixelRGBA8> const& image, VignetteGridLoc loc, vw::BBox2i const& image_bbox,
                       std::shared_ptr<ContinuousCameraTransform> const& transform, vw::Vector2i const& source_size,
                       std::shared_ptr<CameraResponse> const& response);
  void add_to_alpha_histogram(vw::uint8 alpha);
  // Renders every projector of the grid (wrapped copies included) with
  // bilinear interpolation and adds it, reporting progress i / count and
  // checking for a cancel before each; pictures outside the output bounds
  // are skipped. subsample: the projector's input subsample.
  void add_projector_images(VelmoraProjector const& projector, int subsample,
                            std::shared_ptr<CameraResponse> const& response, vw::ProgressCallback const& progress);

  // Trusted neighbouring pairs (left-right or upper-lower, either order).
  // With trust-all every two locations count as trusted.
  bool is_trusted_image_pair(VignetteGridLoc a, VignetteGridLoc b) const;
  void set_trusted_image_pair(VignetteGridLoc a, VignetteGridLoc b);
  int num_trusted_image_pairs() const;
  // Drops every sample that no trusted pair of its cell needs.
  void remove_unused_vignette_points();

  // Curve fits (VignetteCurveFit.cpp). fit_curve_pair returns the pair's
  // error (+inf without residuals or convergence) and writes its figures
  // into the grid; fit_curve_global replaces curve and returns the solver's
  // evaluation count, or leaves it and returns 0 on failure.
  float fit_curve_pair(vw::BBox2i const& box, VignetteGridLoc a, VignetteGridLoc b, Ascii& grid) const;
  int fit_curve_global(std::shared_ptr<VignetteCurve>& curve);

  // Debug output (VignetteDiagnostics.cpp): the error image (3x3 image
  // pixels per block pixel) and the PostScript plot of the trusted samples
  // over the curve.
  void write_error_image(std::shared_ptr<VignetteCurve> const& curve, std::string const& filename) const;
  // A uniform float in [0, 1) per call.
  using UniformSource = std::function<float()>;
  vw::PixelRGB<vw::uint8> compute_error_pixel(
      Cell const& samples, std::shared_ptr<VignetteCurve> const& curve,
      std::shared_ptr<std::vector<vw::PixelRGB<vw::uint8>>> const& colors, UniformSource const& uniform) const;
  void plot_fit(std::shared_ptr<VignetteCurve> const& curve, std::string const& line1, std::string const& line2,
                std::string const& filename) const;

  vw::ImageView<vw::PixelRGB<vw::uint8>> const& summary_image() const { return m_summary_image; }

  int m_size_x, m_size_y;
  vw::Vector2i m_min;
  int m_layout_size_x, m_layout_size_y;
  std::vector<Cell> m_points;
  float m_error_threshold_global;
  float m_error_threshold_pair;
  bool m_trust_all;
  ErrorImageStyle m_error_image_style;
  std::vector<std::uint8_t> m_trusted_horizontal;
  std::vector<std::uint8_t> m_trusted_vertical;
  std::uint64_t m_npoint_pairs = 0;
  MedianAccum m_projected_width;
  MedianAccum m_projected_height;
  vw::ImageView<vw::PixelRGB<vw::uint8>> m_summary_image;
  std::uint64_t m_alpha_histogram[8] = {};
  std::uint64_t m_alpha_zero_count = 0;
  std::uint64_t m_alpha_full_count = 0;
  std::uint64_t m_alpha_total = 0;

 private:
  // Entry of a neighbouring pair in its matrix, or nullptr for two
  // locations that are not neighbours.
  std::uint8_t const* trusted_entry(VignetteGridLoc a, VignetteGridLoc b) const;
};
