// Vignetting analysis of a stitch: every picture rendered at about 32 pixels
// per shorter side into one sample block, a curve fitted to each neighbouring
// pair alone, the best-fitting fraction of the pairs trusted, and one global
// curve fitted over the trusted pairs (ratio least squares on the
// attenuation 1 + c0 r^2 + c1 r^4, see VignetteCurveFit.h). The curve then
// becomes the stitcher's vignetting correction.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Core/Stopwatch.h>
#include <vw/FileIO/ImageIO.h>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"
#include "velmora-common/Projection.h"
#include "velmora-common/VelmoraProjector.h"
#include "velmora-common/VelmoraStitcher.h"
#include "velmora-common/VignetteBlock.h"
#include "velmora-common/VignetteCurveFit.h"
#include "velmora-common/VignetteDiagnostics.h"

using vw::BBox2i;
using vw::Vector2;
using vw::Vector2i;

namespace {

// Every diagnostic in this file goes to the debug level of the console log through this stream.
std::ostream& vlog() { return vw::vw_out(vw::DebugMessage, "console"); }

// The fit of one neighbouring pair; loc_a is the left or upper picture.
struct PairStats {
  // The error starts at infinity. A pair whose pictures do not overlap keeps it, sorts after every
  // fitted pair, and is cut from the trusted prefix in vignette_analysis.
  float error = std::numeric_limits<float>::infinity();
  VignetteGridLoc loc_a;
  VignetteGridLoc loc_b;

  // Orders pairs by ascending error. vignette_analysis sorts with it using std::stable_sort, so
  // pairs with equal errors keep the order of the pair list.
  static bool compare(PairStats const& p, PairStats const& q) { return p.error < q.error; }
};

// Fits a curve to one neighbouring pair over the overlap of the two pictures' cropped projected
// boxes. Either location may be a wrapped copy (column -1 or nx), and the assert requires the
// projector to return an image projector for it. fit_curve_pair gives the error and also writes
// into the debug table.
PairStats fit_vignette_curve_to_image_pair(VignetteGridLoc a, VignetteGridLoc b, VelmoraProjector const& projector,
                                           VignetteBlock const& block, Ascii& grid) {
  // Precondition: b is the right neighbour or the lower neighbour of a.
  VELMORA_ASSERT((a.y == b.y && b.x == a.x + 1) || (a.x == b.x && b.y == a.y + 1));
  ImageProjector const* pa = projector.get_image_projector_from_grid_loc(Vector2i(a.x, a.y));
  ImageProjector const* pb = projector.get_image_projector_from_grid_loc(Vector2i(b.x, b.y));
  VELMORA_ASSERT(pa && pb);
  BBox2i box = projector.get_cropped_image_projector_bbox(*pa);
  // Cropping one box by the other leaves their intersection, the only area where both pictures
  // have samples.
  box.crop(projector.get_cropped_image_projector_bbox(*pb));
  PairStats stats;
  stats.loc_a = a;
  stats.loc_b = b;
  // No overlap means nothing to fit, so the pair is returned with an infinite error.
  if (box.empty()) {
    vlog() << "fvctip: empty bbox, returning error=inf," << " a=" << a << " b=" << b << "\n";
    return stats;
  }
  stats.error = block.fit_curve_pair(box, a, b, grid);
  return stats;
}

void mark_thumbnail(ImageLayout const& layout, VignetteGridLoc loc, int xdir, int ydir, int kind) {
  // Wrapped copies (column -1 or W) lie outside the grid and mark nothing.
  if (auto image = layout.grid_image(loc.x, loc.y)) image->mark_edge(xdir, ydir, kind);
}

// Puts the pair in left/upper-first order. It then marks the facing edges: a's right edge and b's
// left edge for a row pair, or a's bottom edge and b's top edge for a column pair. The caller
// passes kind 1 for trusted pairs and kind 0 for untrusted ones.
void mark_thumbnail_of_image_pair(ImageLayout const& layout, VignetteGridLoc a, VignetteGridLoc b, int kind) {
  if (b < a) std::swap(a, b);
  if (a.y == b.y) {
    mark_thumbnail(layout, a, 1, 0, kind);
    mark_thumbnail(layout, b, -1, 0, kind);
  } else {
    mark_thumbnail(layout, a, 0, 1, kind);
    mark_thumbnail(layout, b, 0, -1, kind);
  }
}

}  // namespace

void VelmoraStitcher::set_camera_response() {
  // The response is set only for a nonlinear camera. Otherwise the member is left as it is, and
  // when it is null, VignettePoint uses the plain weighted sum of the channels.
  if (m_nonlinear_camera) m_camera_response = std::make_shared<CameraResponse>(CameraResponse{2.21f, -0.361f});
}

void VelmoraStitcher::set_vignette_curve(float c0, float c1) {
  // Any earlier curve is replaced. The two coefficients are stored as a two-element vector in the
  // order that get_vignette_curve reads them back.
  vlog() << "set_vignette_curve: params=" << vw::Vector2f(c0, c1) << "\n";
  vw::math::Vector<double> coeffs(2);
  coeffs[0] = c0;
  coeffs[1] = c1;
  m_vignette_curve = std::make_shared<VignetteCurve>(coeffs);
}

bool VelmoraStitcher::get_vignette_curve(float& c0, float& c1) const {
  // With no curve, this returns false and leaves c0 and c1 untouched.
  if (!m_vignette_curve) return false;
  const vw::math::Vector<double> p = m_vignette_curve->params();
  VELMORA_ASSERT(p.size() >= 2);
  c0 = float(p[0]);
  c1 = float(p[1]);
  return true;
}

void VelmoraStitcher::vignette_analysis(bool mercator, vw::ProgressCallback const& progress) {
  vw::ScopedWatch watch("VelmoraStitcher::vignette_analysis");
  const int nx = m_image_layout.m_size.x(), ny = m_image_layout.m_size.y();
  // Grid locations are 16-bit, the wrapped column nx included.
  if (nx < 1 || ny < 1 || m_image_layout.num_images() < 1)
    throw std::runtime_error("Vignetting analysis: the panorama has no pictures");
  if (nx >= 32768 || ny > 32768)
    throw std::runtime_error(velmora::string_printf(
        "Vignetting analysis: a picture grid of %dx%d is too large (at most 32767 columns and 32768 rows)", nx, ny));

  // 1-3. Scale, projection and projector.
  const int n = Vignette::log2_vignette_subsample(m_image_layout.mean_input_image_size());
  // Worked example: a mean input of 4000x3000 gives n = 7 (see log2_vignette_subsample), so s =
  // 128 and the shorter side projects to about 3000/128 ≈ 23 pixels.
  vlog() << "vignette_analysis: log2_subsample=" << n << "\n";
  // Keeping n at 30 or less lets 1 << n fit in an int.
  VELMORA_ASSERT(n >= 0 && n <= 30);
  const int s = 1 << n;
  const Vector2i size = projection_size(s);
  vlog() << "projection_size for vignette_analysis = " << size << "\n";
  std::shared_ptr<Projection> projection;
  if (mercator)
    projection = std::make_shared<MercatorProjection>(Vector2(size.x(), size.y()));
  else
    projection = std::make_shared<OffsetSphericalProjection>(Vector2(size.x(), size.y()), Vector2(0, 0));
  // The exposure adjuster is passed only when exposure equalisation from EXIF is on, so the
  // luminance samples reflect that choice.
  auto projector = std::make_shared<VelmoraProjector>(
      *this, nullptr, m_equalize_exposure_using_exif ? &m_exposure_adjuster : nullptr, 0);
  // Each picture is projected at 1/s scale in both axes, which is the scale the whole analysis
  // works at.
  projector->generate_image_projector_grid(projection, s, s, false, "");

  // 4-5. Sample block.
  const BBox2i bounds = projector->get_output_bounds();
  // The block spans the projector's whole output bounds, so every projected pixel with nonzero
  // alpha must fall inside it. A threshold or style passed as -1 is replaced by a default inside
  // the constructor.
  m_vignette_block = std::make_shared<VignetteBlock>(bounds, m_image_layout.m_size, m_vignette_error_threshold_global,
                                                     m_vignette_error_threshold_pair, m_vignette_trust_all,
                                                     m_vignette_error_image_style);
  VignetteBlock& block = *m_vignette_block;
  vlog() << "vignette_analysis: VelmoraProjector bbox=" << bounds
         << " error_threshold_global=" << block.m_error_threshold_global
         << " error_threshold_pair=" << block.m_error_threshold_pair
         << " trust_fraction=" << m_vignette_trust_fraction << " trust_all=" << (m_vignette_trust_all ? 1 : 0) << "\n";
  block.add_projector_images(*projector, s, m_camera_response, progress);

  // 6. Summary picture.
  if (m_vignette_write_debug_files) vw::write_image(data_directory() + "/summary.jpg", block.summary_image());

  // 7-10. Pair fits.
  std::vector<ImagePair> pairs;
  // The 360-wrap flag is passed along. Any pair from the last column to column 0 is split into two
  // fits below.
  find_neighboring_image_pairs(projector->is_360_wrap(), pairs);
  vlog() << "vignette_analysis: testing " << pairs.size() << " neighboring image pairs\n";
  // The table has nx + 2 columns so that the wrapped copies in columns -1 and nx have room. Each
  // cell is 18 characters wide and 10 rows high.
  Ascii grid(nx + 2, ny, 18, 10);
  std::vector<PairStats> results;
  for (ImagePair const& pair : pairs) {
    const VignetteGridLoc a(pair.first->m_gridloc.x(), pair.first->m_gridloc.y());
    const VignetteGridLoc b(pair.second->m_gridloc.x(), pair.second->m_gridloc.y());
    // Worked example: with nx = 8, the pair (7,y)-(0,y) is fitted as (7,y)-(8,y) and as
    // (-1,y)-(0,y). It therefore adds two results. With nx = 1, a picture is its own neighbour,
    // and the row-closing split is skipped.
    if (nx > 1 && a.x == nx - 1 && b.x == 0) {
      // The pair that closes the row: once with b's wrapped copy on the
      // right, once with a's on the left.
      VELMORA_ASSERT(a.y == b.y);
      results.push_back(fit_vignette_curve_to_image_pair(a, VignetteGridLoc(nx, b.y), *projector, block, grid));
      results.push_back(fit_vignette_curve_to_image_pair(VignetteGridLoc(-1, a.y), b, *projector, block, grid));
    } else {
      if (a.y == b.y) VELMORA_ASSERT(b.x == a.x + 1);
      else VELMORA_ASSERT(a.x == b.x && b.y == a.y + 1);
      results.push_back(fit_vignette_curve_to_image_pair(a, b, *projector, block, grid));
    }
  }
  // results can be larger than pairs by one entry for each row-closing pair.
  vlog() << "vignette_analysis: image_pairs.size=" << pairs.size() << " pair_stats.size=" << results.size() << "\n";

  // 11-15. Trust the best-fitting pairs.
  std::stable_sort(results.begin(), results.end(), PairStats::compare);
  // The trust tables must still be empty here, because only the loop below sets entries.
  VELMORA_ASSERT(block.num_trusted_image_pairs() == 0);
  // The count is rounded half up. For example, 17 results with a fraction of 0.5 give int(8.5 +
  // 0.5) = 9.
  int ntrusted = Vignette::trusted_pair_count(int(results.size()), m_vignette_trust_fraction);
  vlog() << "vignette_analysis: ntrusted=" << ntrusted << "\n";
  if (ntrusted > 0) {
    int dropped = 0;
    // Sorting put every infinite error at the end, so trimming from the back of the trusted prefix
    // removes all non-overlapping pairs it contains.
    while (ntrusted > 0 && std::isinf(results[std::size_t(ntrusted - 1)].error)) {
      --ntrusted;
      ++dropped;
    }
    if (dropped > 0)
      vlog() << "vignette_analysis: discarded " << dropped << " infs, new ntrusted=" << ntrusted << "\n";
  }
  int niterations = 0;
  if (ntrusted > 0) {
    // Dividing by the worst trusted error scales that pair to exactly 1 and every better pair to
    // below 1. This makes the printed figures independent of absolute brightness.
    const float d = results[std::size_t(ntrusted - 1)].error;
    vlog() << "dividing all error values by " << d << "\n";
    for (std::size_t i = 0; i < results.size(); ++i) {
      PairStats& r = results[i];
      r.error /= d;
      vlog() << velmora::string_printf("trusted[%d] err=%7.5f (%2d,%2d) - (%2d,%2d)", int(i), double(r.error),
                                       r.loc_a.x, r.loc_a.y, r.loc_b.x, r.loc_b.y)
             << "\n";
      // The normalised error is written a tenth of a cell below the pair's midpoint. A trusted
      // pair also gets the marker row at the midpoint itself.
      grid.put_pair(r.loc_a, r.loc_b, 0.1, velmora::string_printf("%7.5f", double(r.error)));
      // When trust_all is set, every result is marked as trusted, not only the first ntrusted.
      if (m_vignette_trust_all || int(i) < ntrusted) {
        block.set_trusted_image_pair(r.loc_a, r.loc_b);
        if (m_vignette_mark_thumbnails) mark_thumbnail_of_image_pair(m_image_layout, r.loc_a, r.loc_b, 1);
        grid.put_pair(r.loc_a, r.loc_b, 0, "@@@@@@@");
      } else if (m_vignette_mark_thumbnails) {
        mark_thumbnail_of_image_pair(m_image_layout, r.loc_a, r.loc_b, 0);
      }
    }
    vlog() << "error grid\n\n" << grid.text() << "\n";

    // 16. Global fit.
    niterations = block.fit_curve_global(m_vignette_curve);
  } else {
    vlog() << "vignette_analysis: no pair of pictures could be trusted; turning vignette correction off\n";
  }

  // 17. Debug files.
  if (m_vignette_write_debug_files) {
    // The error image is written even when no curve exists.
    block.write_error_image(m_vignette_curve, data_directory() + "/error.tif");
    if (m_vignette_curve) {
      // MedianAccum::median asserts that the accumulator is not empty, so an empty accumulator is
      // reported as 0 instead.
      auto median = [](MedianAccum& m) { return m.m_vec.empty() ? 0 : m.median(); };
      const std::string line1 = velmora::string_printf(
          "%dx%d input images, median projected size %dx%d, error_thresh_global=%g error_thresh_pair=%g "
          "trust_frac=%g trust_all=%d",
          nx, ny, median(block.m_projected_width), median(block.m_projected_height),
          double(block.m_error_threshold_global), double(block.m_error_threshold_pair),
          double(m_vignette_trust_fraction), m_vignette_trust_all ? 1 : 0);
      // The pixel count is multiplied in unsigned long long, so a large block cannot overflow int.
      const std::string line2 =
          velmora::string_printf("niterations=%d npixels=%llu npoint_pairs=%llu, atten(r) = ", niterations,
                                 (unsigned long long)block.m_size_x * (unsigned long long)block.m_size_y,
                                 (unsigned long long)block.m_npoint_pairs) +
          m_vignette_curve->function_string();
      block.plot_fit(m_vignette_curve, line1, line2, data_directory() + "/fit.ps");
    }
  }

  // 18. End.
  m_vignette_block.reset();
  projector->clear_cache();
  progress.abort_if_requested();
  progress.report_finished();
}
