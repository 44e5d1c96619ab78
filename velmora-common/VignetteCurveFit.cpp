// Pair and global fits of the vignetting curve over a VignetteBlock.
#include "velmora-common/VignetteCurveFit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <vw/Core/Log.h>
#include <vw/Math/LevenbergMarquardt.h>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"
#include "velmora-common/Optimization.h"
#include "velmora-common/SparseJacobian.h"
#include "velmora-common/VignetteCorrector.h"

using vw::BBox2i;

namespace {

// The two coefficients c0 and c1.
constexpr int ncoeff = 2;

std::ostream& vlog() { return vw::vw_out(vw::DebugMessage, "console"); }

// Takes the first two coefficients, for logging.
vw::Vector2 as_vector2(vw::math::Vector<double> const& c) { return vw::Vector2(c[0], c[1]); }

// Levenberg-Marquardt from (0, 0) towards zero residuals; nresiduals is the
// count of the sizing evaluation, start_norm its norm. A start that already
// fits exactly is converged: the solver would otherwise report it as not
// converged without trying.
template <class ErrorT>
vw::math::Vector<double> solve(ErrorT const& error, std::size_t nresiduals, double start_norm, int& status) {
  // (0, 0) is a(r) = 1, no vignetting; it is also where the callers take their sizing evaluation,
  // so start_norm is the norm at the seed.
  vw::math::Vector<double> seed(ncoeff);
  constexpr double abs_tolerance = 1e-16, rel_tolerance = 1e-8;
  constexpr int max_iterations = 100;
  if (start_norm < abs_tolerance) {
    status = vw::math::eConvergedAbsTolerance;
    return seed;
  }
  const LevenbergMarquardtErrorAdapter<ErrorT> model(error);
  // The residual count must be the same on every evaluation. It is, because the set of sample
  // pairs never depends on the coefficients: a non-finite residual becomes 0 rather than being
  // dropped.
  const vw::math::Vector<double> target(nresiduals);
  return vw::math::levenberg_marquardt(model, seed, target, status, abs_tolerance, rel_tolerance, max_iterations);
}

double norm(std::vector<double> const& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

}  // namespace

// --- Residuals -------------------------------------------------------------------

double VignetteFit::attenuation(vw::math::Vector<double> const& c, double r) {
  VELMORA_ASSERT(int(c.size()) == ncoeff);
  const double r2 = r * r;
  return 1.0 + c[0] * r2 + c[1] * (r2 * r2);
}

// Divides a's luminance by a's attenuation to get the scene value, multiplies by b's attenuation
// to predict b, and subtracts b. The result is weighted by both coverages. Example: c = (-0.3, 0),
// r_a = 0, r_b = 1, L_a = 100, L_b = 70 gives 70 - 70 = 0.
double VignetteFit::raw_error(vw::math::Vector<double> const& c, VignettePoint const& a, VignettePoint const& b) {
  const double aa = attenuation(c, a.m_radius), ab = attenuation(c, b.m_radius);
  return (ab * a.m_luminance / aa - b.m_luminance) * (double(a.m_alpha) * b.m_alpha);
}

// Continuous at plus or minus t, since sqrt(t t) = t. Example: t = 0.01, e = 0.04 gives
// sqrt(0.0004) = 0.02, so beyond t the squared residual grows only like t |e|.
double VignetteFit::squash(double e, double t) {
  if (e >= t) return std::sqrt(t * e);
  if (e <= -t) return -std::sqrt(-e * t);
  return e;
}

double VignetteFit::error_from_point_pair(vw::math::Vector<double> const& c, VignettePoint const& a,
                                          VignettePoint const& b, double threshold, char const* prefix) {
  const double e = raw_error(c, a, b);
  // An attenuation of 0 at a's radius divides by zero; returning 0 keeps the residual in place so
  // the count stays fixed.
  if (!std::isfinite(e)) {
    vlog() << prefix
           << velmora::string_printf("rl(f)w1=%5.3f,%5.3f(%5.3f)%5.3f rl(f)w2=%5.3f,%5.3f(%5.3f)%5.3f e=%7.4f\n",
                                     a.m_radius, a.m_luminance, attenuation(c, a.m_radius), a.m_alpha, b.m_radius,
                                     b.m_luminance, attenuation(c, b.m_radius), b.m_alpha, e);
    return 0;
  }
  return squash(e, threshold);
}

double VignetteCurveGlobalError::error_from_point_pair(vw::math::Vector<double> const& coeff, VignettePoint const& a,
                                                       VignettePoint const& b) const {
  return VignetteFit::error_from_point_pair(coeff, a, b, m_block->m_error_threshold_global, "g ");
}

void VignetteCurveGlobalError::eval(ErrorStats& stats, vw::math::Vector<double> const& coeff) const {
  // Reset each evaluation, so after any call it holds the count of the last one.
  m_npoint_pairs = 0;
  // The fixed traversal order keeps residual k tied to the same sample pair on every evaluation,
  // which the numerical Jacobian needs.
  for (int y = 0; y < m_block->m_size_y; ++y)
    for (int x = 0; x < m_block->m_size_x; ++x) {
      VignetteBlock::Cell const& cell = m_block->point_vec(x, y);
      for (std::size_t i = 0; i < cell.size(); ++i)
        for (std::size_t j = i + 1; j < cell.size(); ++j)
          if (m_block->is_trusted_image_pair(cell[i].m_gridloc, cell[j].m_gridloc)) {
            stats.add(error_from_point_pair(coeff, cell[i], cell[j]));
            ++m_npoint_pairs;
          }
    }
  ++m_neval;
}

double VignetteCurvePairError::error_from_point_pair(vw::math::Vector<double> const& coeff, VignettePoint const& a,
                                                     VignettePoint const& b) const {
  return VignetteFit::error_from_point_pair(coeff, a, b, m_block->m_error_threshold_pair, "p ");
}

void VignetteCurvePairError::eval(ErrorStats& stats, vw::math::Vector<double> const& coeff) const {
  m_npoint_pairs = 0;
  for (int y = m_bbox.min().y(); y < m_bbox.max().y(); ++y)
    for (int x = m_bbox.min().x(); x < m_bbox.max().x(); ++x) {
      // Box coordinates are output pixels; subtracting m_min gives block pixels, so the box must
      // lie within the block.
      VignetteBlock::Cell const& cell = m_block->point_vec(x - m_block->m_min.x(), y - m_block->m_min.y());
      VignettePoint const* a = nullptr;
      VignettePoint const* b = nullptr;
      for (VignettePoint const& p : cell) {
        // If a cell held two samples of one location, the later one would be used.
        if (p.m_gridloc == m_loc_a) a = &p;
        if (p.m_gridloc == m_loc_b) b = &p;
      }
      if (a && b) {
        stats.add(error_from_point_pair(coeff, *a, *b));
        ++m_npoint_pairs;
      }
    }
  ++m_neval;
}

// --- Fits --------------------------------------------------------------------------

float VignetteBlock::fit_curve_pair(BBox2i const& box, VignetteGridLoc a, VignetteGridLoc b, Ascii& grid) const {
  grid.put_label(a, velmora::string_printf("(%2d,%2d)", a.x, a.y));
  grid.put_label(b, velmora::string_printf("(%2d,%2d)", b.x, b.y));
  const VignetteCurvePairError error(this, box, a, b);
  vlog() << "VignetteCurvePairError: a=" << a << " b=" << b << " bbox=" << box << "\n";
  // An empty box yields no residuals and ends in the "empty" branch below.
  if (box.empty()) vlog() << "VignetteCurvePairError: bbox empty\n";

  // Zero coefficients, the same point the solver starts from.
  vw::math::Vector<double> params(ncoeff);
  ErrorVector start;
  error.eval(start, params);
  if (start.m_residuals.empty()) {
    vlog() << "fit_curve_pair: no overlap\n";
    grid.put_pair(a, b, 0.2, " empty ");
    return std::numeric_limits<float>::infinity();
  }
  // Excludes the sizing evaluation from the logged iteration count.
  error.m_neval = 0;
  int status = vw::math::eDidNotConverge;
  params = solve(error, start.m_residuals.size(), norm(start.m_residuals), status);
  vlog() << "fit_curve_pair: iter=" << error.m_neval << " npoint_pairs=" << error.m_npoint_pairs
         << " status=" << Optimization::levenberg_marquardt_status_string(status) << " params=" << as_vector2(params)
         << "\n";
  // Only eDidNotConverge counts as failure; every other status, including the exact-start
  // shortcut, is accepted.
  if (status == vw::math::eDidNotConverge) {
    vlog() << "  fit_curve_pair didn't converge\n";
    grid.put_pair(a, b, 0.2, "diverge");
    return std::numeric_limits<float>::infinity();
  }
  ErrorStats stats;
  // Re-evaluates at the solution to get the final residuals.
  error.eval(stats, params);
  const double rms = stats.rms();
  vlog() << "fit_curve_err rms=" << rms << "\n";
  grid.put_pair(a, b, 0.2, velmora::string_printf("%7.5f", rms));
  grid.put_pair(a, b, 0.3, velmora::string_printf(" %5lld ", (long long)error.m_npoint_pairs));
  // m_npoint_pairs is positive here because the start found residuals and the pair set does not
  // change. Example: rms 0.02 over 400 pixels returns 0.00005.
  return float(rms / double(error.m_npoint_pairs));
}

int VignetteBlock::fit_curve_global(std::shared_ptr<VignetteCurve>& curve) {
  vlog() << "fit_curve_global\n";
  // The styles that colour by column or picture draw from every sample.
  if (m_error_image_style != 3 && m_error_image_style != 4) remove_unused_vignette_points();

  const VignetteCurveGlobalError error(this);
  vw::math::Vector<double> params(ncoeff);
  ErrorVector start;
  error.eval(start, params);
  // No trusted overlap anywhere: curve is left unchanged and 0 reports the failure.
  if (start.m_residuals.empty()) {
    vlog() << "fit_curve_global: no overlap; turning vignette correction off\n";
    m_npoint_pairs = 0;
    return 0;
  }
  error.m_neval = 0;
  int status = vw::math::eDidNotConverge;
  params = solve(error, start.m_residuals.size(), norm(start.m_residuals), status);
  // Recorded before the convergence check, so the pair count is kept even when the fit fails.
  m_npoint_pairs = error.m_npoint_pairs;
  vlog() << "fit_curve_global: iter=" << error.m_neval << " npoint_pairs=" << error.m_npoint_pairs
         << " status=" << Optimization::levenberg_marquardt_status_string(status) << " params=" << as_vector2(params)
         << "\n";
  if (status == vw::math::eDidNotConverge) {
    vlog() << "fit_curve_global didn't converge; turning vignette correction off\n";
    return 0;
  }
  vw::math::Vector<double> coeffs(ncoeff);
  // Rounded to float, as VignetteCurve stores its coefficients.
  coeffs[0] = float(params[0]);
  coeffs[1] = float(params[1]);
  curve = std::make_shared<VignetteCurve>(coeffs);
  // A start that fits exactly made no solver evaluation; success is never 0.
  return std::max(error.m_neval, 1);
}
