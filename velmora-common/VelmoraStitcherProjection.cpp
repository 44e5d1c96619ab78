// The projection passes of a stitch and their files. Pass 1 renders every
// picture once, at 1/2^L of the final resolution with the Gaussian kernel,
// into the data directory's "projected" TIFFs (read by blend pass 1); pass 2
// is the pass-1 projector grid scaled 2^L times, with the source nudged so
// that the finer grid's samples line up with the binned pass-1 pixels, and
// the description of the final pyramid ("r.info").
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Core/Stopwatch.h>
#include <vw/FileIO/ImageIO.h>

#include "common/AbortHandler.h"
#include "common/Global.h"
#include "libupload/Utils.h"
#include "velmora-common/GaussianInterpolation.h"
#include "velmora-common/VelmoraProjector.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

std::ostream& console() { return vw::vw_out(vw::DebugMessage, "console"); }

constexpr double kPi = 3.141592653589793;

// Largest pass-2 level count whose finest level the pixel coordinates hold.
constexpr int kMaxPass2Levels = 20;

bool fits_int(std::int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// The pass-1 kernel tables exist while pictures are rendered, and go on a
// cancel or an error as well.
struct GaussianKernelScope {
  GaussianKernelScope() { vw::GaussianInterpolation::init(0.8f, 2.5f); }
  ~GaussianKernelScope() { vw::GaussianInterpolation::cleanup(); }
  GaussianKernelScope(GaussianKernelScope const&) = delete;
  GaussianKernelScope& operator=(GaussianKernelScope const&) = delete;
};

}  // namespace

vw::Vector2i VelmoraStitcher::projection_size(int subsample) const {
  VELMORA_ASSERT(subsample >= 1);
  const double h = std::ceil(m_pixels_per_radian * kPi / subsample);
  // The width 2h must be a pixel coordinate, and its multiples by the pass-2
  // scale are checked where they are made.
  if (!(h >= 1 && h <= INT_MAX / 2))
    throw std::runtime_error(velmora::string_printf(
        "The panorama cannot be projected: a scale of %g pixels per radian at subsample %d gives a projection "
        "of %g pixels from pole to pole, outside 1 to %d",
        m_pixels_per_radian, subsample, h, INT_MAX / 2));
  const int hi = int(h);
  console() << "Projection size:\n"
            << "  pixels_per_radian=" << m_pixels_per_radian << "\n"
            << "  subsample: " << subsample << "\n"
            << "  output: " << 2 * hi << " x " << hi << "\n";
  return vw::Vector2i(2 * hi, hi);
}

int VelmoraStitcher::pass2_scale() const {
  if (m_pass2_levels < 0 || m_pass2_levels > kMaxPass2Levels)
    throw std::runtime_error(velmora::string_printf("Cannot stitch with %d pass-2 levels: the count must be 0 to %d",
                                                    m_pass2_levels, kMaxPass2Levels));
  return 1 << m_pass2_levels;
}

int VelmoraStitcher::pass1_image_subsample() const { return m_pass2_levels <= 0 ? 1 : pass2_scale() / 2; }

double VelmoraStitcher::pass2_nudge() const { return (pass1_image_subsample() - 1) / 2.0; }

std::shared_ptr<Projection> VelmoraStitcher::create_cylindrical_projection(bool mercator, vw::Vector2i const& size) {
  const vw::Vector2 pixels(size.x(), size.y());
  if (mercator) return std::make_shared<MercatorProjection>(pixels);
  return std::make_shared<OffsetSphericalProjection>(pixels, vw::Vector2(0, 0));
}

void VelmoraStitcher::write_bounds(std::string const& path, vw::BBox2i const& box) {
  {
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (out) {
      out << box.min().x() << "\n" << box.min().y() << "\n" << box.max().x() << "\n" << box.max().y() << "\n";
      out.close();
      if (out) return;
    }
  }
  // Nothing in the stitch reads the offset file; a half-written one would
  // mislead a user who places the projected picture by it, so none is left.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  vw::vw_out(vw::WarningMessage) << "warning: could not write the offset file " << path << "\n";
}

std::shared_ptr<VignetteCorrector> VelmoraStitcher::make_vignette_corrector() const {
  if (!m_vignette_curve) return nullptr;
  // The corrector refers to the curve: the curve lives as long as the
  // corrector, even when the project gets a new one meanwhile.
  std::shared_ptr<VignetteCurve> curve = m_vignette_curve;
  return std::shared_ptr<VignetteCorrector>(new VignetteCorrector(m_camera_response, *curve),
                                            [curve](VignetteCorrector* corrector) { delete corrector; });
}

void VelmoraStitcher::check_pass_structure(vw::BBox2i const& pass1_bounds, vw::Vector2i const& pass1_size) const {
  const std::int64_t f = pass2_scale();
  const std::int64_t w1 = std::int64_t(pass1_bounds.max().x()) - pass1_bounds.min().x();
  const std::int64_t h1 = std::int64_t(pass1_bounds.max().y()) - pass1_bounds.min().y();
  if (w1 <= 0 || h1 <= 0)
    throw std::runtime_error("The panorama is too small to stitch: its pictures cover no pixel of the output");

  const std::int64_t corners[] = {pass1_bounds.min().x() * f, pass1_bounds.min().y() * f,
                                  pass1_bounds.max().x() * f, pass1_bounds.max().y() * f,
                                  std::int64_t(pass1_size.x()) * f, std::int64_t(pass1_size.y()) * f};
  const std::int64_t side = std::max(w1, h1) * f;
  bool fits = true;
  for (std::int64_t v : corners) fits = fits && fits_int(v);
  fits = fits && fits_int(side);

  // The level count with real division: the integer form gives one level too
  // few for sides of 257 to 511 pixels, and the pyramid counts its own.
  int nlevels = 0;
  std::int64_t tiles = 0;
  const std::int64_t t = m_quadtree_tile_size;
  if (fits) {
    nlevels = int(std::ceil(std::log(std::max(double(side) / double(t), 1.0)) / std::log(2.0))) + 1;
    std::int64_t w = w1 * f, h = h1 * f;
    for (int level = nlevels - 1; level >= 0; --level) {
      tiles += ((w + t - 1) / t) * ((h + t - 1) / t);
      w = (w + 1) / 2;
      h = (h + 1) / 2;
    }
    fits = (t << (nlevels - 1)) <= INT_MAX && tiles <= INT_MAX;
  }
  if (!fits)
    throw std::runtime_error(velmora::string_printf(
        "The panorama is too large to stitch: at full resolution it would be %lld x %lld pixels (with %d pass-2 "
        "levels), more than the tile pyramid can address",
        (long long)(w1 * f), (long long)(h1 * f), m_pass2_levels));

  // Pass 2 starts from the finest pass-1 level, nlevels - 1 - L; a panorama
  // whose pyramid has no such level has nothing for pass 2 to refine.
  if (m_pass2_levels >= 1 && nlevels - 1 - m_pass2_levels < 0)
    throw std::runtime_error(velmora::string_printf(
        "The panorama is too small to stitch: at full resolution it is %lld x %lld pixels, and %d pass-2 levels "
        "need more than %lld pixels on its longer side (use a larger output scale or fewer pass-2 levels)",
        (long long)(w1 * f), (long long)(h1 * f), m_pass2_levels, (long long)(t << (m_pass2_levels - 1))));
}

void VelmoraStitcher::project_pass1(vw::Vector2i const& size, bool mercator, vw::ProgressCallback const& progress,
                                    bool project_images) {
  vw::ScopedWatch watch("VelmoraStitcher::project_pass1");
  console() << "Start project\n";
  const int g = m_global_subsample;
  VELMORA_ASSERT(g >= 1);
  const int s1 = g * pass1_image_subsample();
  const int o1 = g * pass2_scale();

  std::shared_ptr<Projection> projection = create_cylindrical_projection(mercator, size);

  if (m_equalize_exposure_using_exif)
    m_exposure_adjuster.calculate_per_image_exposure_adjustments(m_image_layout.m_images);
  else
    m_exposure_adjuster.clear_per_image_exposure_adjustments();

  console() << "vignette_correction: " << (m_vignette_curve ? "on" : "off")
            << ", camera_response: " << (m_camera_response ? "nonlinear" : "linear") << "\n";
  std::shared_ptr<VignetteCorrector> corrector = make_vignette_corrector();

  m_pass1_projector = std::make_shared<VelmoraProjector>(
      *this, corrector, m_equalize_exposure_using_exif ? &m_exposure_adjuster : nullptr, 0);
  const std::string plot = data_directory() + "/projectors.ps";
  if (m_project_write_debug_file) {
    // The plot goes into the data directory, which an unsaved project lacks.
    std::error_code ignored;
    std::filesystem::create_directories(data_directory(), ignored);
  }
  m_pass1_projector->generate_image_projector_grid(projection, s1, o1, m_project_write_debug_file, plot);
  VelmoraProjector& grid = *m_pass1_projector;
  console() << "VelmoraProjector pass1 output_bounds = " << grid.get_output_bounds() << "\n";
  check_pass_structure(grid.get_output_bounds(), size);

  const std::string folder = projected_directory();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    throw std::runtime_error("Projecting the pictures: could not create the folder " + folder + ": " +
                             error.message());
  std::set<ImagePtr> projected;

  const int count = grid.num_image_projectors();
  {
    const GaussianKernelScope kernel;
    for (int i = 0; i < count; ++i) {
      progress.abort_if_requested();
      progress.report_progress(double(i) / count);
      if (!project_images) continue;
      ImageProjector const& projector = grid.get_image_projector(i);
      const ImagePtr image = projector.get_source_image();
      const vw::BBox2i box = projector.get_bbox();
      const std::string filename = projected_filename(image);
      if (projected.count(image)) {
        // The wrapped copy of a picture already written: its TIFF and offset
        // file are those of the first projector that held it.
        console() << "Inserting already-projected " << filename << " @ " << box << "\n";
        continue;
      }
      vw::ImageView<PixelRGBA8> rendered;
      projector.project(rendered, box, vw::GaussianInterpolation());
      console() << "Writing " << filename << " " << box.width() << "x" << box.height() << " @ " << box << "\n";
      vw::write_image(filename, rendered);
      write_bounds(offset_filename(image), box);
      projected.insert(image);
    }
  }
  grid.clear_cache();
  progress.abort_if_requested();
  progress.report_finished();
}

void VelmoraStitcher::project_pass2(vw::Vector2i const& size) {
  vw::ScopedWatch watch("VelmoraStitcher::project_pass2");
  VELMORA_ASSERT(m_pass1_projector);
  VelmoraProjector const& pass1 = *m_pass1_projector;
  // blend pass 1 may have replaced the pass-1 bounds (a master's box).
  check_pass_structure(pass1.get_output_bounds(), vw::Vector2i(size.x() / pass2_scale(), size.y() / pass2_scale()));
  const int f = pass2_scale();
  m_pass2_projector = pass1.create_scaled_copy(f, 1, 10);
  const double n = double(float(pass2_nudge()));
  m_pass2_projector->nudge(vw::Vector2(n, n));
  const vw::BBox2i bounds = m_pass2_projector->get_output_bounds();
  console() << "VelmoraProjector pass2 output_bounds = " << bounds << "\n";

  const vw::BBox2i b1 = pass1.get_output_bounds();
  VELMORA_ASSERT(bounds.min() == b1.min() * f && bounds.max() == b1.max() * f);
  VELMORA_ASSERT(m_pass2_projector->num_image_projectors() == pass1.num_image_projectors());

  m_quadtree_info = QuadTreeInfo(bounds, size, m_quadtree_tile_size, blended_quadtree_directory(), m_tile_file_type);
  try {
    std::error_code ignored;
    std::filesystem::create_directories(m_quadtree_info.m_folder, ignored);
    m_quadtree_info.write_info_file();
  } catch (std::exception& e) {
    global::unexpected_exception(e, __FILE__, __LINE__, "Writing QuadTreeInfo");
    throw;
  }
}
