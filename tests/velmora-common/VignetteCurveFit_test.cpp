/*
 * Tests fitting a radial attenuation curve to pairs of samples of the same scene point seen in two
 * pictures, from the single pair residual up to a fit over a rendered grid of pictures. A
 * VignetteBlock holds one sample list per cell in m_points, and each sample carries its picture's
 * grid column and row. fit_curve_pair fits one picture pair over a box and writes a summary into
 * an Ascii grid. fit_curve_global uses only the pairs marked earlier with set_trusted_image_pair,
 * fills the shared curve and sets m_npoint_pairs. With no trusted pair it returns 0, leaves the
 * curve null and turns correction off.
 */
#include "velmora-common/VignetteCurveFit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <unistd.h>

#include <vw/Core/Log.h>

#include "velmora-common/VignetteCorrector.h"
#include "support/VignetteScene.h"

namespace fs = std::filesystem;
using vw::BBox2i;
using vw::Vector2i;

namespace {

// Builds the two curve parameters: c0 weights r^2 and c1 weights r^4, the same form that
// curve_distance compares against.
vw::math::Vector<double> coeffs(double c0, double c1) {
  vw::math::Vector<double> c(2);
  c[0] = c0;
  c[1] = c1;
  return c;
}

using velmora_test::LogCapture;
using velmora_test::make_sample;

// Alpha defaults to 1, so the pair weights drop out of the residual unless a test sets them.
VignettePoint sample(int x, int y, float radius, float luminance, float alpha = 1) {
  return make_sample(x, y, radius, luminance, alpha);
}

// Largest difference of two attenuation curves over radii 0 .. rmax.
double curve_distance(VignetteCurve const& fit, double c0, double c1, double rmax) {
  // Starts at 0 so that identical curves give exactly 0. The 1e-9 slack keeps the last step near
  // rmax in the loop despite the rounding that builds up from adding 0.05 thirty times.
  double d = 0;
  for (double r = 0; r <= rmax + 1e-9; r += 0.05)
    d = std::max(d, std::fabs(fit.attenuation(float(r)) - (1 + c0 * r * r + c1 * r * r * r * r)));
  return d;
}

using VignetteFitScene = velmora_test::TempFolderTest;

}  // namespace

// With zero coefficients the attenuation is 1 everywhere, so the residual is the luminance gap
// times both alphas: 0.15 * 0.5 * 0.8 = 0.06. With c0 = -0.3, A(1) = 0.7 and 0.7 * 0.5 = 0.35, so
// b agrees exactly with a and the residual is 0.
TEST(VignetteResidual, ComparesTheTwoSamplesThroughTheCurve) {
  const auto a = sample(0, 0, 0.0f, 0.5f, 0.5f), b = sample(1, 0, 1.0f, 0.35f, 0.8f);
  EXPECT_NEAR(VignetteFit::raw_error(coeffs(0, 0), a, b), (0.5 - 0.35) * 0.5 * 0.8, 1e-7);
  const auto a1 = sample(0, 0, 0.0f, 0.5f), b1 = sample(1, 0, 1.0f, 0.35f);
  EXPECT_NEAR(VignetteFit::raw_error(coeffs(-0.3, 0), a1, b1), 0.0f, 1e-7);
}

// With threshold 0.01, residuals up to 0.01 in magnitude pass unchanged, while 0.04 is reduced to
// 0.02 and keeps its sign.
TEST(VignetteResidual, LargeResidualsAreSquashed) {
  struct Case {
    float e, expected;
  } cases[] = {{0.04f, 0.02f}, {-0.04f, -0.02f}, {0.005f, 0.005f}, {0.01f, 0.01f}, {-0.005f, -0.005f}};
  for (auto const& c : cases) EXPECT_NEAR(VignetteFit::squash(c.e, 0.01f), c.expected, 1e-7) << c.e;
}

TEST(VignetteResidual, UndefinedResidualIsLoggedAndCountsZero) {
  // The second constructor argument is the picture grid (here 2 x 1), and the last is the error
  // style.
  VignetteBlock block(BBox2i(0, 0, 1, 1), Vector2i(2, 1), -1, -1, false, -1);
  const VignetteCurveGlobalError error(&block);
  LogCapture log;
  // a's attenuation is 0 at radius 1: the ratio is infinite.
  EXPECT_EQ(error.error_from_point_pair(coeffs(-1, 0), sample(0, 0, 1, 0.5f), sample(1, 0, 0, 0.5f)), 0.0);
  // The log line must start with this prefix, which holds the radius, luminance and weight fields
  // of both samples.
  EXPECT_EQ(log.stream.str().rfind("g rl(f)w1=1.000,0.500(0.000)1.000 rl(f)w2=0.000,0.500(1.000)1.000 e=", 0), 0u)
      << log.stream.str();
}

TEST(VignetteFits, PairWithoutCommonSamplesFailsCleanly) {
  // Each cell holds a sample from one picture only, so no cell has both pictures and the pair fit
  // has nothing to compare.
  VignetteBlock block(BBox2i(5, 5, 4, 2), Vector2i(2, 1), -1, -1, false, -1);
  block.m_points[0] = {sample(0, 0, 0.5f, 0.4f)};
  block.m_points[1] = {sample(1, 0, 0.5f, 0.4f)};
  Ascii grid(4, 1, 18, 10);
  LogCapture log;
  const float e = block.fit_curve_pair(BBox2i(5, 5, 4, 2), VignetteGridLoc(0, 0), VignetteGridLoc(1, 0), grid);
  EXPECT_EQ(e, std::numeric_limits<float>::infinity());
  EXPECT_NE(log.stream.str().find("fit_curve_pair: no overlap\n"), std::string::npos);
  // Even when the fit fails, the Ascii grid records both grid locations and marks the pair empty.
  EXPECT_NE(grid.text().find(" empty "), std::string::npos);
  EXPECT_NE(grid.text().find("( 0, 0)"), std::string::npos);
  EXPECT_NE(grid.text().find("( 1, 0)"), std::string::npos);

  LogCapture log2;
  // An empty box fails earlier and logs a different message, but the returned error is still
  // infinite.
  const float e2 = block.fit_curve_pair(BBox2i(), VignetteGridLoc(0, 0), VignetteGridLoc(1, 0), grid);
  EXPECT_EQ(e2, std::numeric_limits<float>::infinity());
  EXPECT_NE(log2.stream.str().find("VignetteCurvePairError: bbox empty\n"), std::string::npos);
}

TEST(VignetteFits, GlobalFitWithoutTrustedPairsLeavesTheCurve) {
  VignetteBlock block(BBox2i(0, 0, 2, 1), Vector2i(2, 1), -1, -1, false, -1);
  block.m_points[0] = {sample(0, 0, 0.5f, 0.4f), sample(1, 0, 0.9f, 0.3f)};
  // Set to a nonzero value so the test can show that the failed global fit resets it to 0.
  block.m_npoint_pairs = 7;
  std::shared_ptr<VignetteCurve> curve;
  LogCapture log;
  EXPECT_EQ(block.fit_curve_global(curve), 0);
  EXPECT_FALSE(curve);
  EXPECT_EQ(block.m_npoint_pairs, 0u);
  EXPECT_NE(log.stream.str().find("fit_curve_global: no overlap; turning vignette correction off\n"),
            std::string::npos);
}

// Exact samples of a known curve: a perfect start at (0, 0) and a perfect
// solution elsewhere are both found.
TEST(VignetteFits, ExactSamplesGiveTheirCurve) {
  const double c0 = -0.25, c1 = 0.03;
  VignetteBlock block(BBox2i(0, 0, 8, 1), Vector2i(2, 1), -1, -1, false, -1);
  for (int x = 0; x < 8; ++x) {
    // Radius a runs from 0 up to 0.7 and radius b from 1.4 down to 0.35, so every cell pairs two
    // different radii. The scene brightness changes from cell to cell, so only the true curve fits
    // all eight cells.
    const float ra = 0.1f * float(x), rb = 1.4f - 0.15f * float(x), scene = 0.3f + 0.05f * float(x);
    const auto att = [&](float r) { return float(1 + c0 * r * r + c1 * r * r * r * r); };
    block.m_points[std::size_t(x)] = {sample(0, 0, ra, scene * att(ra)), sample(1, 0, rb, scene * att(rb))};
  }
  // Without this call the global fit finds no trusted pair, as in the previous test.
  block.set_trusted_image_pair(VignetteGridLoc(0, 0), VignetteGridLoc(1, 0));
  std::shared_ptr<VignetteCurve> curve;
  EXPECT_GT(block.fit_curve_global(curve), 0);
  ASSERT_TRUE(curve);
  EXPECT_NEAR(curve->params()[0], c0, 1e-3);
  EXPECT_NEAR(curve->params()[1], c1, 1e-3);
  // One point pair comes from each of the eight cells.
  EXPECT_EQ(block.m_npoint_pairs, 8u);

  Ascii grid(4, 1, 18, 10);
  const float e = block.fit_curve_pair(BBox2i(0, 0, 8, 1), VignetteGridLoc(0, 0), VignetteGridLoc(1, 0), grid);
  EXPECT_LT(e, 1e-4);
  // The grid text must contain a field holding 8, the number of cells that have both pictures.
  EXPECT_NE(grid.text().find("     8 "), std::string::npos) << grid.text();
}

// A 3 x 2 grid of pictures of a smooth scene darkened by
// 1 - 0.2 r^2 - 0.025 r^4 (corners about 2 stops darker), 8-bit, rendered at
// the analysis scale: every pair fit ranks finite, and the global fit over
// all pairs recovers the curve within 0.03 of attenuation up to r = 1.5
// (measured: 1 - 0.210 r^2 - 0.0254 r^4) and each coefficient within 0.05.
TEST_F(VignetteFitScene, SyntheticGridRecoversTheCurve) {
  VelmoraStitcher stitcher;
  velmora_test::VignetteSceneOptions o;
  velmora_test::make_vignetted_grid(stitcher, m_dir, o);
  auto r = velmora_test::render_vignette_block(stitcher, o, 8);
  VignetteBlock& block = *r.block;
  Ascii grid(o.columns + 2, o.rows, 18, 10);
  const std::pair<VignetteGridLoc, VignetteGridLoc> pairs[] = {
      {{0, 0}, {1, 0}}, {{1, 0}, {2, 0}}, {{0, 1}, {1, 1}}, {{1, 1}, {2, 1}},
      {{0, 0}, {0, 1}}, {{1, 0}, {1, 1}}, {{2, 0}, {2, 1}}};
  for (auto const& [a, b] : pairs) {
    // The box is the intersection of the two pictures' cropped projector boxes, so each pair is
    // fitted only where the two pictures overlap.
    auto box = r.projector->get_cropped_image_projector_bbox(
        *r.projector->get_image_projector_from_grid_loc(Vector2i(a.x, a.y)));
    box.crop(r.projector->get_cropped_image_projector_bbox(
        *r.projector->get_image_projector_from_grid_loc(Vector2i(b.x, b.y))));
    const float e = block.fit_curve_pair(box, a, b, grid);
    EXPECT_TRUE(std::isfinite(e)) << a << " " << b;
    // Every pair that was fitted is marked trusted, so the global fit uses all seven.
    block.set_trusted_image_pair(a, b);
  }
  std::shared_ptr<VignetteCurve> curve;
  EXPECT_GT(block.fit_curve_global(curve), 0);
  ASSERT_TRUE(curve);
  EXPECT_LT(curve_distance(*curve, o.c0, o.c1, 1.5), 0.03) << curve->function_string();
  EXPECT_NEAR(curve->params()[0], o.c0, 0.05) << curve->function_string();
  EXPECT_NEAR(curve->params()[1], o.c1, 0.05) << curve->function_string();
  EXPECT_GT(block.m_npoint_pairs, 500u);
}
