// Per-picture renderer: block-corner reverse mapping with bilinear position
// interpolation in between.
#include "velmora-common/ImageProjector.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <stdexcept>

#include <locale.h>

#include "common/AbortHandler.h"

using vw::BBox2i;
using vw::Vector2;
using vw::Vector2i;

// Transparent pixels are returned as they are. Opaque pixels already carry straight colour, so f
// is called on them directly. Other pixels are un-premultiplied with rounding, passed through f,
// and premultiplied again. In every branch the input alpha is restored over whatever alpha f
// returns. Example at alpha 128: colour 64 gives (64*255+64)/128 = 128 straight, and that comes
// back as (128*128+127)/255 = 64.
PixelRGBA8 change_premultiplied(PixelRGBA8 const& p, std::function<PixelRGBA8(PixelRGBA8 const&)> const& f) {
  const int a = p.a();
  if (a == 0) return p;
  if (a == 255) {
    PixelRGBA8 q = f(p);
    q.a() = p.a();
    return q;
  }
  PixelRGBA8 straight;
  // The min guards against a stored colour above its alpha, which would otherwise divide out to
  // more than 255.
  for (int c = 0; c < 3; ++c) straight[c] = vw::uint8(std::min(255, (p[c] * 255 + a / 2) / a));
  straight.a() = p.a();
  const PixelRGBA8 adjusted = f(straight);
  PixelRGBA8 out;
  // Because the adjusted colour is at most 255, this is at most (255a+127)/255, which floors to a.
  // So the output colour never exceeds alpha.
  for (int c = 0; c < 3; ++c) out[c] = vw::uint8((adjusted[c] * a + 127) / 255);
  out.a() = p.a();
  return out;
}

PixelRGBA8 PhotometricStep::apply(PixelRGBA8 p, float r2) const {
  // A single pixel goes through the row path with n = 1, so both entry points share one order of
  // steps.
  apply_row(&p, &r2, 1);
  return p;
}

void PhotometricStep::apply_row(PixelRGBA8* pixels, float const* r2, int n) const {
  if (vignette) vignette(pixels, r2, n);
  // Each pixel's exposure change runs separately through change_premultiplied, which hands f
  // straight colour.
  if (change_exposure)
    for (int i = 0; i < n; ++i) pixels[i] = change_premultiplied(pixels[i], change_exposure);
}

// The vignette lambda holds its own copy of the corrector's shared pointer, which keeps the
// corrector alive. The exposure lambda holds only the raw adjuster pointer and the delta, which is
// read once here.
PhotometricStep make_photometric_step(std::shared_ptr<VignetteCorrector> corrector, ExposureAdjuster const* adjuster,
                                      std::shared_ptr<VelmoraStitcherImage> const& picture) {
  PhotometricStep step;
  if (corrector)
    step.vignette = [corrector](PixelRGBA8* pixels, float const* r2, int n) { corrector->correct_row(pixels, r2, n); };
  if (adjuster) {
    const float delta = adjuster->get_image_adjustment(picture);
    step.change_exposure = [adjuster, delta](PixelRGBA8 const& p) { return adjuster->change_exposure(p, delta); };
  }
  return step;
}

BBox2i clamp_output_width(BBox2i box, int mw) {
  const int d = box.width();
  if (d > mw) {
    // The left edge moves in by the floor of half the excess and the right edge by the ceiling.
    // For example, width 10 at mw 7 gives an excess of 3, so the left edge moves 1 and the right
    // edge moves 2.
    box.min().x() += (d - mw) / 2;
    box.max().x() -= (d - mw + 1) / 2;
  }
  return box;
}

namespace internal {

PixelRGBA8 sample_zero_extended(vw::BilinearInterpolation const& interp, vw::ImageView<PixelRGBA8> const& src,
                                double x, double y) {
  const double fxd = std::floor(x), fyd = std::floor(y);
  const int ix = int(fxd), iy = int(fyd);
  // The fast path needs all four neighbours (ix..ix+1, iy..iy+1) inside the buffer. Anything
  // touching or beyond an edge uses the library kernel over the zero extension instead.
  if (ix < 0 || iy < 0 || ix + 1 >= src.cols() || iy + 1 >= src.rows())
    return interp(vw::edge_extend(src, vw::ZeroEdgeExtension()), x, y);
  // Inside: the kernel's arithmetic on the buffer, without bounds tests.
  const float fx = float(x - fxd), fy = float(y - fyd);
  const PixelRGBA8* top = &src(ix, iy);
  const PixelRGBA8* bottom = &src(ix, iy + 1);
  PixelRGBA8 out;
  for (int c = 0; c < 4; ++c) {
    const float t = (1 - fx) * float(top[0][c]) + fx * float(top[1][c]);
    const float b = (1 - fx) * float(bottom[0][c]) + fx * float(bottom[1][c]);
    // Adding 0.5 before the floor rounds each channel to the nearest integer.
    out[c] = vw::uint8(std::floor(t * (1 - fy) + b * fy + 0.5f));
  }
  return out;
}

void sample_row(vw::BilinearInterpolation const& interp, vw::ImageView<PixelRGBA8> const& src, double const* xs,
                double const* ys, int n, PixelRGBA8* out) {
  using Floats = float __attribute__((vector_size(16)));
  using Ints = std::int32_t __attribute__((vector_size(16)));
  // GCC vector extension: one pixel's four channels become one four-float vector, so the blend
  // below is a single vector expression.
  auto floats = [](PixelRGBA8 const& p) { return Floats{float(p[0]), float(p[1]), float(p[2]), float(p[3])}; };
  for (int i = 0; i < n; ++i) {
    const double x = xs[i], y = ys[i];
    if (!in_sampling_range(x, y)) {
      // A default pixel is all zero, which is transparent.
      out[i] = PixelRGBA8();
      continue;
    }
    const double fxd = std::floor(x), fyd = std::floor(y);
    const int ix = int(fxd), iy = int(fyd);
    // The same edge test as the scalar sampler, so both paths pick the library kernel for the same
    // positions.
    if (ix < 0 || iy < 0 || ix + 1 >= src.cols() || iy + 1 >= src.rows()) {
      out[i] = interp(vw::edge_extend(src, vw::ZeroEdgeExtension()), x, y);
      continue;
    }
    const float fx = float(x - fxd), fy = float(y - fyd);
    const PixelRGBA8* top = &src(ix, iy);
    const PixelRGBA8* bottom = &src(ix, iy + 1);
    const Floats t = (1 - fx) * floats(top[0]) + fx * floats(top[1]);
    const Floats b = (1 - fx) * floats(bottom[0]) + fx * floats(bottom[1]);
    // Every term is at least 0, so truncation is the scalar kernel's floor.
    const Ints v = __builtin_convertvector(t * (1 - fy) + b * fy + 0.5f, Ints);
    out[i] = PixelRGBA8(vw::uint8(v[0]), vw::uint8(v[1]), vw::uint8(v[2]), vw::uint8(v[3]));
  }
}

}  // namespace internal

// The reader reports the subsample it actually used in `actual`. Each 2x2 binning doubles it until
// it reaches the requested value. For example, a request of 8 that the reader meets at 2 is binned
// twice, giving 4 and then 8. The assertion holds only when the request is the reader's value
// times a power of two.
std::shared_ptr<vw::ImageView<PixelRGBA8>> ImageProjector::SourceGenerator::generate() const {
  vw::ScopedWatch watch("ImageProjector::generate source");
  vw::vw_out(vw::DebugMessage, "console") << "ImageProjector " << image->info() << ": generating input image\n";
  auto out = std::make_shared<vw::ImageView<PixelRGBA8>>();
  int actual = 1;
  image->read_image_requesting_subsample(*out, actual, subsample, Vector2i(0, 0));
  while (actual < subsample) {
    *out = bin_subsample(*out);
    actual *= 2;
  }
  VELMORA_ASSERT(actual == subsample);
  return out;
}

// This constructor leaves m_bbox unset, so its callers must assign it.
ImageProjector::ImageProjector(std::shared_ptr<VelmoraStitcherImage> image, Vector2i loc,
                               std::shared_ptr<Projection> projection, int input_subsample, PhotometricStep photometric,
                               vw::Cache& cache, NoBounds)
    : m_loc(loc),
      m_image(std::move(image)),
      m_projection(std::move(projection)),
      m_input_subsample(input_subsample),
      m_photometric(std::move(photometric)) {
  VELMORA_ASSERT(m_input_subsample >= 1);
  auto camera = std::make_shared<RotatedSimpleCameraModel>(m_image->m_camera_model);
  const double s = m_input_subsample;
  // The camera is rescaled to the subsampled picture: the size by integer division, the centre and
  // focal length by a double division. For example, 4000x3000 with a focal length of 2400 at s = 4
  // becomes 1000x750 with 600.
  camera->pixel_size = Vector2i(camera->pixel_size.x() / m_input_subsample, camera->pixel_size.y() / m_input_subsample);
  camera->center_pixel = camera->center_pixel / s;
  camera->fl_in_pixels = camera->fl_in_pixels / s;
  m_camera = camera;
  vw::vw_out(vw::DebugMessage, "console") << "ImageProjector loc=" << m_loc << " input_image_subsample=" << m_input_subsample
                                          << " source_image_size=" << m_camera->pixel_size
                                          << " file=" << m_image->m_filename.string() << "\n";
  m_transform = std::make_shared<ContinuousCameraTransform>(m_camera, m_projection);
  // Insertion registers only the generator; the picture is read when the handle is first
  // dereferenced.
  m_source_handle = cache.insert(SourceGenerator{m_image, m_input_subsample});
}

ImageProjector::ImageProjector(std::shared_ptr<VelmoraStitcherImage> image, Vector2i loc,
                               std::shared_ptr<Projection> projection, int input_subsample, int max_output_width,
                               PhotometricStep photometric, vw::Cache& cache, Postscript* postscript)
    : ImageProjector(std::move(image), loc, std::move(projection), input_subsample, std::move(photometric), cache,
                     NoBounds{}) {
  // The writer must be set before draw_projector runs, and it is cleared afterwards so later calls
  // draw nothing.
  m_postscript = postscript;
  m_bbox = compute_output_bounds(max_output_width);
  draw_projector(m_bbox);
  m_postscript = nullptr;
}

// --- The outline plot ------------------------------------------------------------

Postscript::Postscript(std::string const& path) : m_path(path), m_file(std::fopen(path.c_str(), "w")) {
  if (!m_file) throw std::runtime_error("Cannot create the projector plot " + path);
  // print is printf-style, so each "%%" is written as one "%", which starts a PostScript comment.
  print("%%!PS\n"
        "%% redefine strokeif to decide, as a function of col & row, whether to stroke or not\n"
        "/strokeif {pop pop stroke} def  %% by default, stroke always\n"
        "/strokeif_example {\n"
        "  exch dup 2 ge exch 3 le and  %% col test\n"
        "  exch dup 0 ge exch 2 le and  %% row test\n"
        "  and {stroke} {newpath} ifelse} def\n"
        "72 dup scale\n"
        "1 3.25 translate 90 rotate 1 -1 scale\n"
        "4.5 dup scale\n");
  // The line width is given in plot units and converted to the current user units.
  print("%g setlinewidth\n", double(m_line_width / m_scale));
}

Postscript::~Postscript() {
  print("showpage\n");
  // The error flag is read before fclose because the stream cannot be queried once it is closed.
  const bool failed = std::ferror(m_file) != 0;
  if (std::fclose(m_file) != 0 || failed)
    vw::vw_out(vw::WarningMessage) << "warning: the projector plot " << m_path << " could not be written completely\n";
}

void Postscript::print(char const* format, ...) {
  // PostScript numbers need a decimal point whatever the user's locale.
  static locale_t const c_locale = newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
  // uselocale switches only the calling thread. If the "C" locale could not be created, the text
  // is written under the current locale.
  locale_t const previous = c_locale ? uselocale(c_locale) : locale_t(0);
  va_list args;
  va_start(args, format);
  std::vfprintf(m_file, format, args);
  va_end(args);
  if (c_locale) uselocale(previous);
}

float Postscript::random_float() {
  for (;;) {
    const std::uint32_t r = std::uint32_t(m_random());
    // The upper 16 bits, shifted back up, convert to float exactly, and rounding happens only when
    // the lower bits are added. Draws near 2^32 can still round the product to 1.0, which the loop
    // rejects.
    const float f = (float(r >> 16) * 65536.0f + float(r & 0xffffu)) * (1.0f / 4294967296.0f);
    if (f < 1.0f) return f;
  }
}

namespace {

// A mapped point as a PostScript number: a direction on the projection's
// singular line (a Mercator pole) maps to infinity, which PostScript cannot
// read; it is drawn far outside instead.
double plot_coordinate(double v) {
  constexpr double far = 1e9;
  // std::clamp would pass NaN through unchanged, so NaN is tested first and drawn at the origin.
  if (std::isnan(v)) return 0.0;
  return std::clamp(v, -far, far);
}

}  // namespace

void ImageProjector::draw_projector(BBox2i const& box) {
  if (!m_postscript) return;
  Postscript& ps = *m_postscript;
  ps.print("%% %s\n", ("loc " + std::to_string(m_loc.x()) + "," + std::to_string(m_loc.y())).c_str());
  const float u1 = ps.random_float(), u2 = ps.random_float(), u3 = ps.random_float();
  // Each colour channel is scaled to at most 0.7, and the three draws are used in reverse order.
  ps.print("%g %g %g setrgbcolor\n", double(0.7f * u3), double(0.7f * u2), double(0.7f * u1));
  ps.print("[%g] 0 setdash\n", double(3 * ps.m_line_width / ps.m_scale));

  const int w = m_camera->pixel_size.x(), h = m_camera->pixel_size.y();
  // Outline points are spaced about 1/32 of the side apart, at least one pixel. For example, w =
  // 1000 gives sx = 31.
  const int sx = std::max(1, w / 32), sy = std::max(1, h / 32);
  auto point = [&](char const* op, int x, int y) {
    const Vector2 p = m_transform->forward(Vector2(x, y));
    ps.print("%g %g %s\n", plot_coordinate(p.x()), plot_coordinate(p.y()), op);
  };
  point("moveto", 0, 0);
  // The walk runs from (0, 0) along the top, down the right side, back along the bottom and up the
  // left, mapping each border pixel forward.
  for (int x = sx; x < w; x += sx) point("lineto", x, 0);
  for (int y = 0; y < h; y += sy) point("lineto", w, y);
  for (int x = w; x > 0; x -= sx) point("lineto", x, h);
  for (int y = h; y > 0; y -= sy) point("lineto", 0, y);
  ps.print("closepath\n");
  // strokeif receives the projector's loc as column and row.
  ps.print("%d %d strokeif\n", m_loc.x(), m_loc.y());
  ps.print("[] 0 setdash\n");

  // The output box is drawn undashed as a rectangle from its minimum corner using relative moves.
  ps.print("%d %d moveto %d 0 rlineto 0 %d rlineto %d 0 rlineto closepath\n%d %d strokeif\n", box.min().x(),
           box.min().y(), box.width(), box.height(), -box.width(), m_loc.x(), m_loc.y());
}

double ImageProjector::get_left_wrap() const {
  auto const* cyl = dynamic_cast<GenericCylindricalProjection const*>(m_projection.get());
  // Projections that are not cylindrical have no wrap, so this returns 0.
  return cyl ? cyl->m_left_wrap : 0.0;
}

std::string ImageProjector::name() const { return m_image->info(); }

BBox2i ImageProjector::compute_output_bounds(int max_output_width) const {
  const BBox2i input(0, 0, m_camera->pixel_size.x(), m_camera->pixel_size.y());
  VELMORA_ASSERT(input.width() > 0 && input.height() > 0);
  BBox2i box = m_transform->forward_bbox(input);
  auto& log = vw::vw_out(vw::DebugMessage, "console");
  log << "input image at loc=" << m_loc << " is " << input.width() << "x" << input.height() << " initial_bbox=" << box
      << "\n";
  if (auto const* cyl = dynamic_cast<GenericCylindricalProjection const*>(m_projection.get())) {
    // North is tested first, and south only when north is not visible, so at most one pole repair
    // applies.
    const bool north = m_camera->direction_visible(vw::Vector3(0, -1, 0));
    const bool south = !north && m_camera->direction_visible(vw::Vector3(0, 1, 0));
    if (north) {
      vw::vw_out(vw::DebugMessage, "console") << "  loc=" << m_loc << " includes north pole\n";
      // A picture containing a pole reaches the pole's edge row of the output. The box is extended
      // to that row and widened to the full wrapped width below.
      box.min().y() = 0;
    } else if (south) {
      vw::vw_out(vw::DebugMessage, "console") << "  loc=" << m_loc << " includes south pole\n";
      box.max().y() = int(cyl->m_size_in_pixels.y());
    }
    if (north || south) {
      box.min().x() = int(cyl->m_left_wrap);
      box.max().x() = int(cyl->m_size_in_pixels.x() + cyl->m_left_wrap);
      vw::vw_out(vw::DebugMessage, "console") << "  repaired bbox is " << box << "\n";
    }
  }
  // The clamp applies only when the box is too wide; narrower boxes keep their forward bounds.
  if (box.width() > max_output_width) {
    box = clamp_output_width(box, max_output_width);
    vw::vw_out(vw::DebugMessage, "console") << "  clamped bbox is " << box << "\n";
  }
  return box;
}

std::shared_ptr<ImageProjector> ImageProjector::create_scaled_copy(int factor, int input_subsample,
                                                                   vw::Cache& cache) const {
  // The projection is cloned so that scaling it leaves this projector's own projection unchanged.
  std::shared_ptr<Projection> projection = m_projection->clone();
  projection->scale(factor);
  auto copy = std::shared_ptr<ImageProjector>(
      new ImageProjector(m_image, m_loc, std::move(projection), input_subsample, m_photometric, cache, NoBounds{}));
  // The box is scaled rather than recomputed. For example, [10, 20) at factor 2 becomes [20, 40).
  // No pole repair or width clamp is redone at the new scale.
  copy->m_bbox = BBox2i(m_bbox.min() * factor, m_bbox.max() * factor);
  return copy;
}

// These explicit instantiations match the extern declarations in the header, so other files link
// to them instead of instantiating project themselves.
template void ImageProjector::project(vw::ImageView<PixelRGBA8>&, BBox2i const&, vw::BilinearInterpolation const&) const;
template void ImageProjector::project(vw::ImageView<PixelRGBA8>&, BBox2i const&, vw::GaussianInterpolation const&) const;
