// Renders one input picture into the output projection: reverse-maps the
// corners of 16 x 16 output blocks to source positions (the camera and
// projection maps cost trigonometry and lens distortion), blends the corner
// positions bilinearly in between, samples the zero-edge-extended source with
// a bilinear or Gaussian kernel and applies the photometric step.
//
// Pixels are 8-bit RGBA, alpha = coverage, colour premultiplied by it.
// project() is const and may run on several threads at once; the source
// picture comes from a shared cache line, generated once (read at the
// reduced JPEG scale, then brought to the exact subsample by 2x2 binning).
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <vw/Camera/CameraTransform.h>
#include <vw/Core/Cache.h>
#include <vw/Core/Log.h>
#include <vw/Core/Stopwatch.h>
#include <vw/Image/Interpolation.h>
#include <vw/Math/BBox.h>

#include "velmora-common/ExposureAdjuster.h"
#include "velmora-common/GaussianInterpolation.h"
#include "velmora-common/Projection.h"
#include "velmora-common/SimpleCameraModel.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/VignetteCorrector.h"

using PixelRGBA8 = vw::PixelRGBA<vw::uint8>;

// Camera-to-projection transform of a projector; a continuous map, so its
// boxes are found by mapping every pixel along a box's edges.
class ContinuousCameraTransform : public vw::camera::SmartPtrCameraTransform {
 public:
  using SmartPtrCameraTransform::SmartPtrCameraTransform;
  int forward_type() const override { return EdgePixels; }
  int reverse_type() const override { return EdgePixels; }
};

// Squared normalised radius about the picture's centre; 1 at the middle of
// the nearer edges.
struct NormalizedCoords {
  explicit NormalizedCoords(vw::Vector2i const& size)
      : cx(float(size.x()) * 0.5f), cy(float(size.y()) * 0.5f), k(1.0f / std::min(cx, cy)), k2(k * k) {}
  float r2(double x, double y) const {
    const float dx = float(x) - cx, dy = float(y) - cy;
    return (dy * dy + dx * dx) * k2;
  }
  float cx, cy, k, k2;
};

// The photometric step of every rendered pixel: vignetting removal, then
// exposure change. Both may be on at once; vignetting goes first because the
// vignetting curve is measured on the pictures as shot, before any exposure
// equalisation. The exposure change sees straight colour: it is applied
// between un-premultiplying and premultiplying again, so an edge pixel never
// gets colour above its alpha.
struct PhotometricStep {
  // Vignetting removal of n premultiplied pixels in place, pixel i at
  // squared radius r2[i] (the corrector un-premultiplies around its own
  // correction); null: none.
  std::function<void(PixelRGBA8* pixels, float const* r2, int n)> vignette;
  // Exposure change of a straight-colour pixel (alpha unchanged); null: none.
  std::function<PixelRGBA8(PixelRGBA8 const&)> change_exposure;

  bool empty() const { return !vignette && !change_exposure; }
  PixelRGBA8 apply(PixelRGBA8 p, float r2) const;
  // apply() on n pixels in place, in order.
  void apply_row(PixelRGBA8* pixels, float const* r2, int n) const;
};

// The photometric step of one picture from the stitcher's vignette corrector
// and exposure adjuster, either of them null. The picture's exposure delta is
// read here, once: the adjustments must be computed before the projectors are
// built. The corrector is shared (it is safe for concurrent renders); the
// adjuster must outlive the step.
PhotometricStep make_photometric_step(std::shared_ptr<VignetteCorrector> corrector, ExposureAdjuster const* adjuster,
                                      std::shared_ptr<VelmoraStitcherImage> const& picture);

// f applied to the straight colour of a premultiplied pixel: transparent
// pixels pass unchanged; the result's colour never exceeds its alpha.
PixelRGBA8 change_premultiplied(PixelRGBA8 const& p, std::function<PixelRGBA8(PixelRGBA8 const&)> const& f);

// The x range of box made at most mw wide, centred, the odd pixel taken from
// the right: [100, 1100) at mw 901 gives [149, 1050).
vw::BBox2i clamp_output_width(vw::BBox2i box, int mw);

// Calls f(x0, y0, x1, y1) for the 16 x 16 blocks of box, row of blocks by
// row of blocks, left to right; edge blocks are narrower or lower.
template <class F>
void for_each_projection_block(vw::BBox2i const& box, F&& f) {
  constexpr int block = 16;
  for (int y0 = box.min().y(); y0 < box.max().y(); y0 += block) {
    const int y1 = std::min(y0 + block, box.max().y());
    for (int x0 = box.min().x(); x0 < box.max().x(); x0 += block) f(x0, y0, std::min(x0 + block, box.max().x()), y1);
  }
}

namespace internal {
// Whether a mapped position can be sampled: far outside every picture (or
// not a number, where the camera cannot see the direction) it reads as
// transparent instead of overflowing the integer pixel index.
inline bool in_sampling_range(double x, double y) {
  constexpr double limit = double(1 << 24);
  return std::fabs(x) < limit && std::fabs(y) < limit;
}

// Samplers over a picture read as zero outside; equal to the kernels over a
// zero edge extension, reading the buffer directly inside.
PixelRGBA8 sample_zero_extended(vw::BilinearInterpolation const&, vw::ImageView<PixelRGBA8> const& src, double x,
                                double y);
inline PixelRGBA8 sample_zero_extended(vw::GaussianInterpolation const& g, vw::ImageView<PixelRGBA8> const& src,
                                       double x, double y) {
  return g.sample_zero_extended(src, x, y);
}

// Samples n positions (xs[i], ys[i]) into out; a position outside the
// sampling range reads as transparent.
template <class InterpT>
void sample_row(InterpT const& interp, vw::ImageView<PixelRGBA8> const& src, double const* xs, double const* ys, int n,
                PixelRGBA8* out) {
  for (int i = 0; i < n; ++i)
    out[i] = in_sampling_range(xs[i], ys[i]) ? sample_zero_extended(interp, src, xs[i], ys[i]) : PixelRGBA8();
}
// The bilinear kernel with the four channels of a pixel in one vector: the
// same float operations, in the same order, as sample_zero_extended().
void sample_row(vw::BilinearInterpolation const& interp, vw::ImageView<PixelRGBA8> const& src, double const* xs,
                double const* ys, int n, PixelRGBA8* out);
}  // namespace internal

// Fills output pixels [x0, x0 + bw) x [y0, y0 + bh) of out (whose pixel (0, 0)
// is output pixel origin) with source samples at the bilinear blend of the
// block's corner positions, produced by repeated addition.
template <class InterpT>
void approximate_project_helper(vw::Vector2 const& c00, vw::Vector2 const& c01, vw::Vector2 const& c10,
                                vw::Vector2 const& c11, vw::ImageView<PixelRGBA8> const& source, InterpT const& interp,
                                PhotometricStep const& photometric, int x0, int y0, int bw, int bh,
                                vw::Vector2i const& origin, vw::ImageView<PixelRGBA8> const& out) {
  if (bw <= 0 || bh <= 0) return;
  VELMORA_ASSERT(bw <= 16 && bh <= 16);
  // Plain doubles: the per-pixel loop stays free of vector temporaries.
  double lx = c00.x(), ly = c00.y(), rx = c10.x(), ry = c10.y();
  const double dlx = (c01.x() - c00.x()) / bh, dly = (c01.y() - c00.y()) / bh;
  const double drx = (c11.x() - c10.x()) / bh, dry = (c11.y() - c10.y()) / bh;
  const NormalizedCoords n(vw::Vector2i(source.cols(), source.rows()));
  double xs[16], ys[16];
  for (int j = 0; j < bh; ++j) {
    const double dx = (rx - lx) / bw, dy = (ry - ly) / bw;
    double px = lx, py = ly;
    for (int i = 0; i < bw; ++i) {
      xs[i] = px;
      ys[i] = py;
      px += dx;
      py += dy;
    }
    PixelRGBA8* row = &out(x0 - origin.x(), y0 + j - origin.y());
    internal::sample_row(interp, source, xs, ys, bw, row);
    if (!photometric.empty()) {
      float r2[16];
      for (int i = 0; i < bw; ++i) r2[i] = n.r2(xs[i], ys[i]);
      photometric.apply_row(row, r2, bw);
    }
    lx += dlx;
    ly += dly;
    rx += drx;
    ry += dry;
  }
}

// The outline plot of a projector grid ("projectors.ps"), a debug aid:
// PostScript text written through printf-style formats with "C" number
// conventions. The header defines the procedure strokeif (column row
// strokeif), which strokes every outline; a reader may redefine it to show
// chosen projectors only. The page ends when the last owner lets go.
class Postscript {
 public:
  // Creates the file (replacing an old one) and writes the header; throws
  // std::runtime_error naming the path when it cannot be created.
  explicit Postscript(std::string const& path);
  Postscript(Postscript const&) = delete;
  Postscript& operator=(Postscript const&) = delete;
  // Writes "showpage" and closes the file; a failed write is only logged.
  ~Postscript();

  void print(char const* format, ...) __attribute__((format(printf, 2, 3)));
  // Outline colours: MT19937 seeded with 1, each 32-bit draw as a float in
  // [0, 1), drawn again when it rounds up to 1.
  float random_float();

  std::string const& path() const { return m_path; }

  float m_scale = 1.0f;          // user units per plot unit so far
  float m_line_width = 0.001f;   // in plot units

 private:
  std::string m_path;
  std::FILE* m_file = nullptr;
  std::mt19937 m_random{1};
};

class ImageProjector {
 public:
  // The cache line of a source picture: the picture at subsample s.
  struct SourceGenerator {
    std::shared_ptr<VelmoraStitcherImage> image;
    int subsample = 1;
    std::size_t size() const { return 1; }  // every picture counts 1 toward the cache's maximum
    std::shared_ptr<vw::ImageView<PixelRGBA8>> generate() const;
  };

  // picture: its camera model must know the picture's pixel size. Reads
  // nothing from the picture file. With a plot writer, the projector's
  // outline and box are drawn into it (the writer is used only here).
  ImageProjector(std::shared_ptr<VelmoraStitcherImage> image, vw::Vector2i loc, std::shared_ptr<Projection> projection,
                 int input_subsample, int max_output_width, PhotometricStep photometric, vw::Cache& cache,
                 Postscript* postscript = nullptr);

  vw::Vector2i get_loc() const { return m_loc; }
  vw::BBox2i get_bbox() const { return m_bbox; }
  std::shared_ptr<VelmoraStitcherImage> get_source_image() const { return m_image; }
  std::shared_ptr<ContinuousCameraTransform> get_transform() const { return m_transform; }
  std::shared_ptr<RotatedSimpleCameraModel> get_camera() const { return m_camera; }
  double get_left_wrap() const;
  std::string name() const;
  void set_nudge(vw::Vector2 const& nudge) { m_nudge = nudge; }
  vw::Vector2 get_nudge() const { return m_nudge; }

  // Resizes out to box and fills it; any box may be rendered. Instances for
  // vw::BilinearInterpolation and vw::GaussianInterpolation.
  template <class InterpT>
  void project(vw::ImageView<PixelRGBA8>& out, vw::BBox2i const& box, InterpT const& interp) const;

  // The same from a given source picture (the cache's value), for callers
  // that hold it already.
  template <class InterpT>
  void project_helper(vw::ImageView<PixelRGBA8> const& source, vw::ImageView<PixelRGBA8>& out, vw::BBox2i const& box,
                      InterpT const& interp) const;

  // The projector for the output projection enlarged f times, reading at
  // input subsample s; its box is this one's times f.
  std::shared_ptr<ImageProjector> create_scaled_copy(int factor, int input_subsample, vw::Cache& cache) const;

  // The output box: the forward box of the picture, repaired for a picture
  // that sees a pole, clamped to mw columns.
  vw::BBox2i compute_output_bounds(int max_output_width) const;

  // Draws the source picture's outline (mapped into the output, dashed) and
  // the output box into the plot; nothing without a writer.
  void draw_projector(vw::BBox2i const& box);

 private:
  struct NoBounds {};
  ImageProjector(std::shared_ptr<VelmoraStitcherImage> image, vw::Vector2i loc, std::shared_ptr<Projection> projection,
                 int input_subsample, PhotometricStep photometric, vw::Cache& cache, NoBounds);

  vw::Vector2i m_loc;
  std::shared_ptr<VelmoraStitcherImage> m_image;
  std::shared_ptr<RotatedSimpleCameraModel> m_camera;
  std::shared_ptr<Projection> m_projection;
  int m_input_subsample;
  PhotometricStep m_photometric;
  std::shared_ptr<ContinuousCameraTransform> m_transform;
  vw::BBox2i m_bbox;
  vw::Cache::Handle<SourceGenerator> m_source_handle;
  vw::Vector2 m_nudge;
  Postscript* m_postscript = nullptr;  // only while constructed
};

template <class InterpT>
void ImageProjector::project(vw::ImageView<PixelRGBA8>& out, vw::BBox2i const& box, InterpT const& interp) const {
  vw::vw_out(vw::DebugMessage, "console") << "ImageProjector " << name() << ": project\n";
  const std::shared_ptr<vw::ImageView<PixelRGBA8>> source = *m_source_handle;
  vw::ScopedWatch watch("ImageProjector::project pixels");
  project_helper(*source, out, box, interp);
}

template <class InterpT>
void ImageProjector::project_helper(vw::ImageView<PixelRGBA8> const& source, vw::ImageView<PixelRGBA8>& out,
                                    vw::BBox2i const& box, InterpT const& interp) const {
  out.set_size(box.width(), box.height());
  if (box.empty()) return;
  for_each_projection_block(box, [&](int x0, int y0, int x1, int y1) {
    auto reverse = [&](int x, int y) {
      const vw::Vector2 p = m_transform->reverse(vw::Vector2(x, y));
      return vw::Vector2(p.x() + m_nudge.x(), p.y() + m_nudge.y());
    };
    approximate_project_helper(reverse(x0, y0), reverse(x0, y1), reverse(x1, y0), reverse(x1, y1), source, interp,
                               m_photometric, x0, y0, x1 - x0, y1 - y0, box.min(), out);
  });
}

extern template void ImageProjector::project(vw::ImageView<PixelRGBA8>&, vw::BBox2i const&,
                                             vw::BilinearInterpolation const&) const;
extern template void ImageProjector::project(vw::ImageView<PixelRGBA8>&, vw::BBox2i const&,
                                             vw::GaussianInterpolation const&) const;
