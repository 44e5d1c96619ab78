// Per-picture renderer: block-corner reverse mapping with bilinear position
// interpolation in between.
#include "velmora-common/ImageProjector.h"

#include <cmath>

#include "common/AbortHandler.h"

using vw::BBox2i;
using vw::Vector2;
using vw::Vector2i;

PixelRGBA8 change_premultiplied(PixelRGBA8 const& p, std::function<PixelRGBA8(PixelRGBA8 const&)> const& f) {
  const int a = p.a();
  if (a == 0) return p;
  if (a == 255) {
    PixelRGBA8 q = f(p);
    q.a() = p.a();
    return q;
  }
  PixelRGBA8 straight;
  for (int c = 0; c < 3; ++c) straight[c] = vw::uint8(std::min(255, (p[c] * 255 + a / 2) / a));
  straight.a() = p.a();
  const PixelRGBA8 adjusted = f(straight);
  PixelRGBA8 out;
  for (int c = 0; c < 3; ++c) out[c] = vw::uint8((adjusted[c] * a + 127) / 255);
  out.a() = p.a();
  return out;
}

PixelRGBA8 PhotometricStep::apply(PixelRGBA8 p, float r2) const {
  if (vignette) p = vignette(p, r2);
  if (change_exposure) p = change_premultiplied(p, change_exposure);
  return p;
}

PhotometricStep make_photometric_step(std::shared_ptr<VignetteCorrector> corrector, ExposureAdjuster const* adjuster,
                                      std::shared_ptr<VelmoraStitcherImage> const& picture) {
  PhotometricStep step;
  if (corrector)
    step.vignette = [corrector](PixelRGBA8 const& p, float r2) { return corrector->correct(p, r2); };
  if (adjuster) {
    const float delta = adjuster->get_image_adjustment(picture);
    step.change_exposure = [adjuster, delta](PixelRGBA8 const& p) { return adjuster->change_exposure(p, delta); };
  }
  return step;
}

BBox2i clamp_output_width(BBox2i box, int mw) {
  const int d = box.width();
  if (d > mw) {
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
    out[c] = vw::uint8(std::floor(t * (1 - fy) + b * fy + 0.5f));
  }
  return out;
}

}  // namespace internal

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
  camera->pixel_size = Vector2i(camera->pixel_size.x() / m_input_subsample, camera->pixel_size.y() / m_input_subsample);
  camera->center_pixel = camera->center_pixel / s;
  camera->fl_in_pixels = camera->fl_in_pixels / s;
  m_camera = camera;
  vw::vw_out(vw::DebugMessage, "console") << "ImageProjector loc=" << m_loc << " input_image_subsample=" << m_input_subsample
                                          << " source_image_size=" << m_camera->pixel_size
                                          << " file=" << m_image->m_filename.string() << "\n";
  m_transform = std::make_shared<ContinuousCameraTransform>(m_camera, m_projection);
  m_source_handle = cache.insert(SourceGenerator{m_image, m_input_subsample});
}

ImageProjector::ImageProjector(std::shared_ptr<VelmoraStitcherImage> image, Vector2i loc,
                               std::shared_ptr<Projection> projection, int input_subsample, int max_output_width,
                               PhotometricStep photometric, vw::Cache& cache)
    : ImageProjector(std::move(image), loc, std::move(projection), input_subsample, std::move(photometric), cache,
                     NoBounds{}) {
  m_bbox = compute_output_bounds(max_output_width);
}

double ImageProjector::get_left_wrap() const {
  auto const* cyl = dynamic_cast<GenericCylindricalProjection const*>(m_projection.get());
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
    const bool north = m_camera->direction_visible(vw::Vector3(0, -1, 0));
    const bool south = !north && m_camera->direction_visible(vw::Vector3(0, 1, 0));
    if (north) {
      vw::vw_out(vw::DebugMessage, "console") << "  loc=" << m_loc << " includes north pole\n";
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
  if (box.width() > max_output_width) {
    box = clamp_output_width(box, max_output_width);
    vw::vw_out(vw::DebugMessage, "console") << "  clamped bbox is " << box << "\n";
  }
  return box;
}

std::shared_ptr<ImageProjector> ImageProjector::create_scaled_copy(int factor, int input_subsample,
                                                                   vw::Cache& cache) const {
  std::shared_ptr<Projection> projection = m_projection->clone();
  projection->scale(factor);
  auto copy = std::shared_ptr<ImageProjector>(
      new ImageProjector(m_image, m_loc, std::move(projection), input_subsample, m_photometric, cache, NoBounds{}));
  copy->m_bbox = BBox2i(m_bbox.min() * factor, m_bbox.max() * factor);
  return copy;
}

template void ImageProjector::project(vw::ImageView<PixelRGBA8>&, BBox2i const&, vw::BilinearInterpolation const&) const;
template void ImageProjector::project(vw::ImageView<PixelRGBA8>&, BBox2i const&, vw::GaussianInterpolation const&) const;
