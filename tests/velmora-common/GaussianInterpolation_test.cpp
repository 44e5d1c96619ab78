/*
 * Checks the shared Gaussian kernel table and the sampler that reads it. The fixture builds the
 * static table with init before each test and frees it with cleanup after, so coeff, radius and
 * support are valid only inside fixture tests. The table holds 64 phases of four weights each.
 * split turns a coordinate into a pixel and a phase. sample_zero_extended must match, pixel for
 * pixel, the generic call operator applied to a zero edge extension.
 */
#include "velmora-common/GaussianInterpolation.h"

#include <gtest/gtest.h>

#include <vw/Image/EdgeExtension.h>

namespace {

using Px = vw::PixelRGBA<vw::uint8>;
using vw::GaussianInterpolation;

class GaussianInterpolationTest : public ::testing::Test {
 protected:
  // coeff, radius and support are static and shared by every sampler, so each fixture test builds
  // the table first and frees it afterwards; sampling without it fails an assertion, as the death
  // test shows.
  void SetUp() override { GaussianInterpolation::init(0.8f, 2.5f); }
  void TearDown() override { GaussianInterpolation::cleanup(); }
};

TEST_F(GaussianInterpolationTest, TableOfThePreviewKernel) {
  // A two-pixel radius gives four taps per axis; phase p's weights start at coeff[p * 4].
  EXPECT_EQ(GaussianInterpolation::radius, 2);
  EXPECT_EQ(GaussianInterpolation::support, 4);
  const float* c = GaussianInterpolation::coeff;
  const float phase0[4] = {0.2307f, 0.5100f, 0.2364f, 0.0230f};
  const float phase32[4] = {0.0851f, 0.4108f, 0.4159f, 0.0882f};
  for (int j = 0; j < 4; ++j) {
    EXPECT_NEAR(c[j], phase0[j], 5e-5) << j;
    EXPECT_NEAR(c[32 * 4 + j], phase32[j], 5e-5) << j;
    EXPECT_FLOAT_EQ(c[63 * 4 + j], c[3 - j]) << "phase 63 mirrors phase 0";
  }
  for (int p = 0; p < 64; ++p) {
    float sum = 0;
    for (int j = 0; j < 4; ++j) sum += c[p * 4 + j];
    // Each phase's four weights sum to 1 within 1e-6.
    EXPECT_NEAR(sum, 1.0f, 1e-6f) << p;
  }
}

TEST_F(GaussianInterpolationTest, PositionsSplitIntoPixelAndPhase) {
  vw::int32 ix, phase;
  GaussianInterpolation::split(5.0, ix, phase);
  EXPECT_EQ(ix, 5);
  EXPECT_EQ(phase, 0);
  // The floor of -0.25 is -1, leaving a fraction of 0.75, and 0.75 * 64 = 48.
  GaussianInterpolation::split(-0.25, ix, phase);
  EXPECT_EQ(ix, -1);
  EXPECT_EQ(phase, 48);
}

// Every phase pair over a uniform area: the truncating sum gives v or v - 1,
// and opaque alpha drops to 254 for 1828 of the 4096 pairs.
TEST_F(GaussianInterpolationTest, UniformAreaOverEveryPhasePair) {
  vw::ImageView<Px> img(16, 16);
  vw::fill(img, Px(200, 200, 200, 255));
  auto ext = vw::edge_extend(img, vw::ZeroEdgeExtension());
  GaussianInterpolation g;
  int alpha254 = 0;
  for (int py = 0; py < 64; ++py)
    for (int px = 0; px < 64; ++px) {
      // x and y step by 1/64, so the 64 x 64 loop meets every phase pair once; starting at 8 keeps
      // the four-tap window inside the 16 x 16 image.
      const double x = 8 + px / 64.0, y = 8 + py / 64.0;
      const Px a = g(ext, x, y);
      const Px b = g.sample_zero_extended(img, x, y);
      ASSERT_EQ(a, b);
      // The weight sum can fall just below 1 and the result is truncated, so 200 may come out as
      // 199.
      for (int c = 0; c < 3; ++c) ASSERT_TRUE(a[c] == 200 || a[c] == 199) << int(a[c]);
      ASSERT_TRUE(a.a() == 255 || a.a() == 254);
      alpha254 += a.a() == 254;
    }
  EXPECT_EQ(alpha254, 1828);
}

// Near and beyond the border the direct sampler agrees with the edge
// extension, coverage falls off, and a window wholly outside is transparent.
TEST_F(GaussianInterpolationTest, BordersReadZero) {
  vw::ImageView<Px> img(5, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) img(x, y) = Px(vw::uint8(10 * x), vw::uint8(20 * y), 7, 255);
  auto ext = vw::edge_extend(img, vw::ZeroEdgeExtension());
  GaussianInterpolation g;
  for (double y = -3.5; y < 6.5; y += 0.37)
    for (double x = -3.5; x < 7.5; x += 0.41) ASSERT_EQ(g(ext, x, y), g.sample_zero_extended(img, x, y)) << x << "," << y;
  // At x = -3 every tap lies left of column 0, so every weight meets a zero and the result is the
  // all-zero pixel.
  EXPECT_EQ(g.sample_zero_extended(img, -3.0, 1.0), Px());
  EXPECT_EQ(g.sample_zero_extended(img, 1.0, 5.1), Px());
  // Half a pixel past the left edge, part of the window reads zeros, so alpha drops but stays
  // above zero.
  EXPECT_LT(g.sample_zero_extended(img, -0.5, 1.5).a(), 200);
  EXPECT_GT(g.sample_zero_extended(img, -0.5, 1.5).a(), 0);
}

TEST(GaussianInterpolationDeathTest, SamplingWithoutTableIsAnInternalError) {
  // This runs outside the fixture, so cleanup leaves coeff null and sampling must then fail the
  // coeff assertion.
  GaussianInterpolation::cleanup();
  EXPECT_EQ(GaussianInterpolation::coeff, nullptr);
  vw::ImageView<Px> img(4, 4);
  GaussianInterpolation g;
  EXPECT_DEATH(g.sample_zero_extended(img, 1.0, 1.0), "failed assertion `coeff'");
}

}  // namespace
