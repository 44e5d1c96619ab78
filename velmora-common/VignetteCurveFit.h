// Least-squares fits of the vignetting curve a(r) = 1 + c0 r^2 + c1 r^4 to the
// samples of a VignetteBlock: Levenberg-Marquardt (numerical Jacobian) on the
// residuals (a(r_b) L_a / a(r_a) - L_b) w_a w_b of sample pairs of one output
// pixel, squashed beyond a threshold t to sign(e) sqrt(t |e|) so that a few
// bad pixels (moving things, parallax, clipped highlights) pull linearly, not
// quadratically.
//
// The pair fit uses one neighbouring pair inside its overlap box and ranks
// the pairs for trust; the global fit uses every trusted pair of the block
// and gives the stitcher's curve. Both are VignetteBlock members, defined in
// VignetteCurveFit.cpp.
#pragma once

#include <cstdint>

#include <vw/Math/BBox.h>
#include <vw/Math/Vector.h>

#include "velmora-common/ErrorStats.h"
#include "velmora-common/VignetteBlock.h"

namespace VignetteFit {
// Residuals are computed in double throughout: the solver differentiates
// them numerically with steps of about 1e-7 in the coefficients, which
// single-precision residuals would resolve only to a few units of their last
// place, leaving the fits to stall on a noisy Jacobian.

// 1 + c0 r^2 + c1 r^4; c must hold exactly 2 coefficients.
double attenuation(vw::math::Vector<double> const& c, double r);
// The raw residual of samples a and b of one pixel (before squashing).
double raw_error(vw::math::Vector<double> const& c, VignettePoint const& a, VignettePoint const& b);
// e within (-t, t) unchanged, else sign(e) sqrt(t |e|).
double squash(double e, double t);
// The residual of a sample pair: squashed raw error, or 0 (logged with the
// prefix, "g " or "p ") when the raw error is not finite.
double error_from_point_pair(vw::math::Vector<double> const& c, VignettePoint const& a, VignettePoint const& b,
                             double threshold, char const* prefix);
}  // namespace VignetteFit

// Error of the global fit: one residual per trusted sample pair of every cell.
class VignetteCurveGlobalError {
 public:
  explicit VignetteCurveGlobalError(VignetteBlock const* block) : m_block(block) {}

  double error_from_point_pair(vw::math::Vector<double> const& coeff, VignettePoint const& a,
                               VignettePoint const& b) const;
  // Rows top to bottom, columns left to right, pairs (i, j), i before j.
  void eval(ErrorStats& stats, vw::math::Vector<double> const& coeff) const;

  VignetteBlock const* m_block;
  mutable int m_neval = 0;
  mutable std::uint64_t m_npoint_pairs = 0;
};

// Error of one pair: one residual per output pixel of the box that holds
// samples of both pictures.
class VignetteCurvePairError {
 public:
  VignetteCurvePairError(VignetteBlock const* block, vw::BBox2i const& bbox, VignetteGridLoc loc_a,
                         VignetteGridLoc loc_b)
      : m_block(block), m_bbox(bbox), m_loc_a(loc_a), m_loc_b(loc_b) {}

  double error_from_point_pair(vw::math::Vector<double> const& coeff, VignettePoint const& a,
                               VignettePoint const& b) const;
  void eval(ErrorStats& stats, vw::math::Vector<double> const& coeff) const;

  VignetteBlock const* m_block;
  vw::BBox2i m_bbox;
  VignetteGridLoc m_loc_a;
  VignetteGridLoc m_loc_b;
  mutable int m_neval = 0;
  mutable std::uint64_t m_npoint_pairs = 0;
};
