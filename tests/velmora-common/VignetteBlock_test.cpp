/*
 * Tests the pieces behind vignetting estimation: the helpers for subsampling and trusted pair
 * counts, the median accumulator, the ASCII grid text, the sample luminance and the VignetteBlock,
 * which stores samples for each output pixel together with matrices of trusted picture pairs. A
 * block is built from an output box, a grid size, the error thresholds, a trust-all flag and an
 * error image style, and -1 for a threshold or the style picks a default. Pairs have to be marked
 * trusted before remove_unused_vignette_points drops the samples of untrusted pictures. A fixture
 * renders two vignetted pictures through a stitcher to check how samples are grouped, and
 * LogCapture checks the log lines.
 */
#include "velmora-common/VignetteBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include <unistd.h>

#include <vw/Core/Log.h>

#include "support/VignetteScene.h"

namespace fs = std::filesystem;
using vw::BBox2i;
using vw::Vector2i;

using velmora_test::LogCapture;

namespace {
VignettePoint sample(int x, int y) { return velmora_test::make_sample(x, y); }
}  // namespace

TEST(VignetteScale, Log2SubsampleBringsTheShorterSideToAbout32Pixels) {
  struct Case {
    Vector2i size;
    int expected;
  } cases[] = {{{3648, 2736}, 6}, {{4000, 3000}, 7}, {{20, 30}, 0}, {{800, 600}, 4}, {{2736, 3648}, 6}};
  // The expected values fit log2(shorter side / 32) rounded to the nearest integer and not below
  // zero: 2736 / 32 = 85.5 gives 6.42, so 6; 3000 / 32 = 93.75 gives 6.55, so 7; 20 gives 0.
  // Swapping width and height changes nothing.
  for (auto const& c : cases) EXPECT_EQ(Vignette::log2_vignette_subsample(c.size), c.expected) << c.size;
}

TEST(VignetteScale, TrustedCountRoundsHalfUp) {
  // The count is n * fraction rounded: 10 * 0.75 = 7.5 goes up to 8, and 1 * 0.4 = 0.4 goes down
  // to 0.
  EXPECT_EQ(Vignette::trusted_pair_count(10, 0.7f), 7);
  EXPECT_EQ(Vignette::trusted_pair_count(10, 0.75f), 8);
  EXPECT_EQ(Vignette::trusted_pair_count(1, 0.4f), 0);
  EXPECT_EQ(Vignette::trusted_pair_count(3, 1.0f), 3);
}

TEST(VignetteHelpers, MedianIsTheUpperMiddle) {
  MedianAccum m;
  for (int v : {3, 9, 1, 7}) m.add(v);
  // With four values, 1 3 7 9, the upper of the two middle values is returned: 7, not the average
  // 5.
  EXPECT_EQ(m.median(), 7);
}

TEST(VignetteHelpers, AsciiTableHasDashedTopsAndBars) {
  Ascii a(2, 1, 18, 10);
  const std::string& t = a.text();
  // Two cells 18 characters wide plus a newline make 37 characters a row; the top row is dashes,
  // with a bar at offset 3 in each cell.
  ASSERT_EQ(t.size(), 370u);  // 10 rows of 37 characters
  const std::string first = "---|--------------" "---|--------------" "\n";
  EXPECT_EQ(t.substr(0, 37), first);
  const std::string blank = "   |              " "   |              " "\n";
  for (int row = 1; row < 10; ++row) EXPECT_EQ(t.substr(std::size_t(row) * 37, 37), blank) << row;

  // Pair text lands midway, shifted one cell right for column -1.
  a.put_pair(VignetteGridLoc(-1, 0), VignetteGridLoc(0, 0), 0.1, "0.50000");
  EXPECT_EQ(t.substr(37 + 9, 7), "0.50000");
  a.put_label(VignetteGridLoc(0, 0), "( 0, 0)");
  EXPECT_EQ(t.substr(18, 7), "( 0, 0)");
  // A figure wider than the rest of the row is cut at the edge.
  a.put(30, 5, "123456789012345");
  // Starting at column 30, only 6 characters fit before the newline at offset 36, so the rest is
  // cut off.
  EXPECT_EQ(t.substr(5 * 37 + 30, 6), "123456");
  EXPECT_EQ(t[5 * 37 + 36], '\n');
}

TEST(VignetteSample, LuminanceAndColourRemoveCoverage) {
  const PixelRGBA8 p(100, 100, 100, 200);
  // Colour is divided by coverage: (100 / 255) / (200 / 255) = 0.5. Alpha 0 gives 0 instead of a
  // division by zero.
  EXPECT_FLOAT_EQ(VignettePoint::calc_luminance(p, nullptr), 0.5f);
  EXPECT_FLOAT_EQ(VignettePoint::calc_luminance(PixelRGBA8(255, 255, 255, 255), nullptr), 1.0f);
  EXPECT_EQ(VignettePoint::calc_luminance(PixelRGBA8(0, 0, 0, 0), nullptr), 0.0f);
  auto response = std::make_shared<CameraResponse>();
  const float v = 0.5f;
  // With a response, the luminance is the radiance of the uncovered value 0.5.
  EXPECT_FLOAT_EQ(VignettePoint::calc_luminance(p, response), response->radiance(v));
  EXPECT_EQ(VignettePoint::calc_luminance(PixelRGBA8(0, 0, 0, 255), response), 0.0f);
}

TEST(VignetteBlockTrust, MatricesHoldTheWrappedColumns) {
  LogCapture log;
  VignetteBlock block(BBox2i(10, 20, 100, 50), Vector2i(3, 2), -1, -1, false, -1);
  EXPECT_NE(log.stream.str().find("VignetteBlock has min=(10,20) size=100x50\n"), std::string::npos);
  // -1 arguments select the defaults; there is one sample vector for each output pixel, 100 * 50 =
  // 5000.
  EXPECT_EQ(block.m_points.size(), 5000u);
  EXPECT_FLOAT_EQ(block.m_error_threshold_global, 0.01f);
  EXPECT_FLOAT_EQ(block.m_error_threshold_pair, 100.0f);
  EXPECT_EQ(block.m_error_image_style, 5);

  // Column 3 lies outside a 3-column grid, and so does column -1 below, yet both pairs land in the
  // matrices and count as 2.
  block.set_trusted_image_pair(VignetteGridLoc(3, 1), VignetteGridLoc(2, 1));  // order does not matter
  block.set_trusted_image_pair(VignetteGridLoc(-1, 0), VignetteGridLoc(-1, 1));
  EXPECT_EQ(block.m_trusted_horizontal[7], 1);
  EXPECT_EQ(block.m_trusted_vertical[0], 1);
  EXPECT_EQ(block.num_trusted_image_pairs(), 2);
  EXPECT_TRUE(block.is_trusted_image_pair(VignetteGridLoc(2, 1), VignetteGridLoc(3, 1)));
  EXPECT_FALSE(block.is_trusted_image_pair(VignetteGridLoc(0, 0), VignetteGridLoc(1, 0)));
  EXPECT_FALSE(block.is_trusted_image_pair(VignetteGridLoc(0, 0), VignetteGridLoc(1, 1)));  // diagonal

  // With the trust-all flag set, every pair is trusted, even pictures that are not neighbours;
  // thresholds that are given are kept.
  VignetteBlock all(BBox2i(0, 0, 4, 4), Vector2i(3, 2), 0.5f, 2.0f, true, 3);
  EXPECT_TRUE(all.is_trusted_image_pair(VignetteGridLoc(0, 0), VignetteGridLoc(2, 1)));
  EXPECT_FLOAT_EQ(all.m_error_threshold_global, 0.5f);
  EXPECT_EQ(all.m_error_image_style, 3);
}

TEST(VignetteBlockTrust, UnusedSamplesAreDropped) {
  VignetteBlock block(BBox2i(0, 0, 2, 1), Vector2i(2, 2), -1, -1, false, -1);
  // Pixel 0 has samples from pictures (0,0), (1,0) and (0,1); pixel 1 has samples from (0,1) and
  // (1,1). Only the pair (0,0)-(1,0) is trusted.
  block.m_points[0] = {sample(0, 0), sample(1, 0), sample(0, 1)};
  block.m_points[1] = {sample(0, 1), sample(1, 1)};
  block.set_trusted_image_pair(VignetteGridLoc(0, 0), VignetteGridLoc(1, 0));
  LogCapture log;
  block.remove_unused_vignette_points();
  ASSERT_EQ(block.point_vec(0, 0).size(), 2u);
  EXPECT_EQ(block.point_vec(0, 0)[0].m_gridloc, VignetteGridLoc(0, 0));
  EXPECT_EQ(block.point_vec(0, 0)[1].m_gridloc, VignetteGridLoc(1, 0));
  EXPECT_TRUE(block.point_vec(1, 0).empty());
  // 2 of 5 samples are kept, which is 40%. Before, the two pixels held 3 and 2 samples, an average
  // of 2.5; after, only 2 remain in one pixel, and the average of 1.00 is taken over both pixels.
  EXPECT_NE(log.stream.str().find("remove_unused_vignette_points: before: min=2 max=3 avg=2.50, after: min=2 max=2 "
                                  "avg=1.00, kept 40.0%"),
            std::string::npos)
      << log.stream.str();
}

TEST(VignetteBlockTrust, DestructionLogsTheAlphaHistogram) {
  LogCapture log;
  {
    VignetteBlock block(BBox2i(0, 0, 1, 1), Vector2i(1, 1), -1, -1, false, -1);
    // In bins of 32, the values 0 and 31 fall in the first bin, 32 in the second, and both 255 in
    // the last; the exact 0 and 255 values are also counted on their own. The line is logged when
    // the block is destroyed at the end of this scope.
    for (int a : {0, 31, 32, 255, 255}) block.add_to_alpha_histogram(vw::uint8(a));
  }
  EXPECT_NE(log.stream.str().find("vignette alpha histogram: total=5, [0,31]2 [32,63]1 [64,95]0 [96,127]0 "
                                  "[128,159]0 [160,191]0 [192,223]0 [224,255]2, [0]=1 [255]=2\n"),
            std::string::npos)
      << log.stream.str();
}

class VignetteBlockScene : public velmora_test::TempFolderTest {
 protected:
  VelmoraStitcher m_stitcher;
};

// Two pictures side by side: every covered output pixel holds one sample of
// each picture that covers it, radii grow from the picture centres, and the
// overlap holds both.
TEST_F(VignetteBlockScene, SamplesAreGroupedByOutputPixel) {
  velmora_test::VignetteSceneOptions o;
  o.columns = 2;
  o.rows = 1;
  velmora_test::make_vignetted_grid(m_stitcher, m_dir, o);
  const int s = 8;
  auto r = velmora_test::render_vignette_block(m_stitcher, o, s);
  VignetteBlock const& b = *r.block;
  EXPECT_EQ(r.projector->num_image_projectors(), 2);
  EXPECT_EQ(b.m_size_x, r.projector->get_output_bounds().width());

  int both = 0, one = 0;
  // Starts at 10, above any expected radius, so the first sample of each picture lowers it.
  float min_radius[2] = {10, 10};
  for (int y = 0; y < b.m_size_y; ++y)
    for (int x = 0; x < b.m_size_x; ++x) {
      auto const& cell = b.point_vec(x, y);
      std::set<VignetteGridLoc> locs;
      for (auto const& p : cell) {
        locs.insert(p.m_gridloc);
        ASSERT_TRUE(p.m_gridloc == VignetteGridLoc(0, 0) || p.m_gridloc == VignetteGridLoc(1, 0));
        ASSERT_GT(p.m_alpha, 0);
        min_radius[p.m_gridloc.x] = std::min(min_radius[p.m_gridloc.x], p.m_radius);
      }
      // Equal sizes mean that no picture gives two samples to the same pixel.
      ASSERT_EQ(locs.size(), cell.size()) << "one sample per picture and pixel";
      if (cell.size() == 2) {
        ++both;
        // Left picture's sample was added first; the overlap lies at its
        // right edge, far from its centre.
        EXPECT_EQ(cell[0].m_gridloc, VignetteGridLoc(0, 0));
        EXPECT_GT(cell[0].m_radius, 0.3f);
        EXPECT_GT(cell[1].m_radius, 0.3f);
      } else if (cell.size() == 1) {
        ++one;
      }
      // In the summary image, a covered pixel has blue below 255, and an empty pixel has the fixed
      // colour (200, 200, 255).
      if (!cell.empty()) EXPECT_LT(b.summary_image()(x, y).b(), 255);
      else EXPECT_EQ(b.summary_image()(x, y), vw::PixelRGB<vw::uint8>(200, 200, 255));
    }
  // 32 x 24 source pixels each, overlapping by about a third.
  EXPECT_GT(both, 150);
  EXPECT_GT(one, 600);
  EXPECT_LT(min_radius[0], 0.1f);
  EXPECT_LT(min_radius[1], 0.1f);
  // One projected width is recorded for each of the two pictures.
  EXPECT_EQ(b.m_projected_width.m_vec.size(), 2u);

  // Fully covered samples near the centres are scene luminances (0.15 ..
  // 0.85) darkened by at most 0.2 %. Resampling leaves the best coverage at
  // 254/255, which the luminance divides out.
  int checked = 0;
  for (int y = 0; y < b.m_size_y; ++y)
    for (int x = 0; x < b.m_size_x; ++x)
      for (auto const& p : b.point_vec(x, y))
        if (p.m_alpha >= 254.0f / 255.0f && p.m_radius < 0.1f) {
          EXPECT_GT(p.m_luminance, 0.1f);
          EXPECT_LT(p.m_luminance, 0.9f);
          ++checked;
        }
  // Guards against the loop passing without checking anything, if no sample met both conditions.
  EXPECT_GT(checked, 0) << "no centre sample was checked";
}
