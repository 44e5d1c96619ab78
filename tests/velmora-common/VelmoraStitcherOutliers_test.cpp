// Outlier matches: which matches the pair check drops, and that on rendered
// shoots the alignment that drops them agrees with the truth everywhere.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vw/Core/ProgressCallback.h>

#include "libupload/Utils.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/GeneratedShoot.h"
#include "tests/velmora-common/support/StitcherGrid.h"
#include "tests/velmora-common/support/SyntheticGrid.h"
#include "tests/velmora-common/support/ShootTruth.h"
#include "velmora-common/MatchedPoint.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"
#include "velmora-common/XmlNode.h"

namespace {

using ImagePtr = VelmoraStitcher::ImagePtr;
using velmora_test::rotation_x;
using velmora_test::rotation_y;

// The true camera of cell (x, y): 800 x 600 pixels, focal length 800.
RotatedSimpleCameraModel true_camera(int x, int y) {
  RotatedSimpleCameraModel c;
  c.pixel_size = vw::Vector2i(800, 600);
  c.center_pixel = vw::Vector2(400, 300);
  c.fl_in_pixels = 800;
  c.k1 = 0;
  // Each cell pans 0.4 radian about y per column, applied after a tilt of 0.3 radian about x per
  // row, so cells (0, 0) and (1, 0) differ by a pure 0.4 radian pan.
  c.rotation = rotation_y(0.4 * x) * rotation_x(-0.3 * y);
  return c;
}

// A 2 x 1 grid with the true intrinsics and the exact matches of its one
// pair on a lattice of the first picture (spacing pixels apart).
ImagePtr make_pair(VelmoraStitcher& stitcher, double spacing) {
  // The matches below come from the true cameras of both cells, so they agree exactly with the 0.4
  // radian pan, whatever cameras the grid itself starts with.
  velmora_test::make_stitcher_grid(stitcher, 2, 1, true_camera(0, 0));
  const ImagePtr a = stitcher.m_image_layout.grid_image(0, 0), b = stitcher.m_image_layout.grid_image(1, 0);
  const RotatedSimpleCameraModel ca = true_camera(0, 0), cb = true_camera(1, 0);
  stitcher.m_match_set->add_matches(a, b, velmora_test::exact_lattice_matches(ca, cb, spacing));
  // Only the first picture is returned; callers fetch the second from grid_image(1, 0).
  return a;
}

// Overlapping occurrences are counted, because each search restarts one character after the last
// hit: "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// dropped is the count reject_outlier_matches must report for the case.
struct OutlierCase {
  const char* name;
  int max_x_dim;                // working width of keypoint extraction
  std::vector<double> offsets;  // pixels added to point2.x of matches 0, 7, 14, ...
  std::size_t dropped;
};

class OutlierMatches : public ::testing::TestWithParam<OutlierCase> {};

// Match 7k is moved by offsets[k] along x; only offsets over the threshold leave the expected
// list. With max_x_dim 1000 the threshold is 2 * 800 / 800 = 2 pixels, so {5, -21, 12, 1.2, 8}
// keeps only the 1.2 and drops 4.
TEST_P(OutlierMatches, MatchesFartherThanTheThresholdFromThePairsRotationAreDropped) {
  const OutlierCase& c = GetParam();
  VelmoraStitcher stitcher;
  stitcher.m_match_set->m_max_x_dim = c.max_x_dim;
  const ImagePtr a = make_pair(stitcher, 40);
  const ImagePtr b = stitcher.m_image_layout.grid_image(1, 0);
  std::vector<MatchedPoint> matches = *stitcher.m_match_set->find_matches(a, b);
  // The last spoiled index is 7 * (n - 1), so this bound leaves more than 27 unspoiled matches
  // after it and every offset lands on its own match.
  ASSERT_GT(matches.size(), 7 * c.offsets.size() + 20);
  std::vector<MatchedPoint> expected;
  for (std::size_t k = 0; k < matches.size(); ++k) {
    const std::size_t bad = k / 7;
    // Matches past the last offset stay exact even when k is a multiple of 7.
    if (k % 7 == 0 && bad < c.offsets.size()) {
      matches[k].point2.x() += c.offsets[bad];
      // Over the threshold: 2 pixels of the working image.
      if (std::abs(c.offsets[bad]) > 2.0 * 800 / std::min(800, c.max_x_dim)) continue;
    }
    // Order is kept, so the kept list can be compared with this one element by element.
    expected.push_back(matches[k]);
  }
  // The spoiled list is stored for the pair, so the check below sees it.
  stitcher.m_match_set->add_matches(a, b, matches);

  LogCapture log;
  EXPECT_EQ(stitcher.reject_outlier_matches(), c.dropped);
  // Cross-checks the table's dropped count against the threshold rule applied above.
  ASSERT_EQ(expected.size(), matches.size() - c.dropped);
  const auto kept = stitcher.m_match_set->find_matches(a, b);
  // The reverse list must shrink too; its point1 is the forward list's point2.
  const auto back = stitcher.m_match_set->find_matches(b, a);
  ASSERT_EQ(kept->size(), expected.size());
  ASSERT_EQ(back->size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ((*kept)[k].point1, expected[k].point1) << k;
    EXPECT_EQ((*kept)[k].point2, expected[k].point2) << k;
    EXPECT_EQ((*back)[k].point1, expected[k].point2) << k;
  }
  // A per-pair line appears only when that pair lost matches, while the summary line below is
  // logged once even when nothing was dropped.
  EXPECT_EQ(count(log.text(), "Dropped " + std::to_string(c.dropped) + " of " + std::to_string(matches.size()) +
                                  " matches between "),
            c.dropped > 0 ? 1u : 0u)
      << log.text();
  EXPECT_EQ(count(log.text(), "Outlier matches dropped: " + std::to_string(c.dropped) + "\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutlierMatches,
    ::testing::Values(OutlierCase{"exact", 1000, {}, 0},
                      OutlierCase{"within_the_threshold", 1000, {1.2, -1.0, 1.4}, 0},
                      OutlierCase{"a_few_bad_matches", 1000, {5, -21, 12, 1.2, 8}, 4},
                      // Many gross outliers at once must not drag the fit so far that good matches go.
                      OutlierCase{"many_gross_outliers", 1000, {40, 60, -50, 80, 45, -70, 55, 65, -90, 50}, 10},
                      // Pictures twice the working width: the threshold is 4 picture pixels.
                      OutlierCase{"threshold_in_working_pixels", 400, {2.5, -2.5, 6, -9}, 2}),
    [](const ::testing::TestParamInfo<OutlierCase>& info) { return std::string(info.param.name); });

// Twelve coarse lattice matches, four of them moved 10 pixels down: dropping those four leaves 8,
// and the pair loses its trust in both directions.
TEST(OutlierMatchesTrust, APairLeftWithTooFewMatchesIsNoLongerTrusted) {
  VelmoraStitcher stitcher;
  const ImagePtr a = make_pair(stitcher, 100);
  const ImagePtr b = stitcher.m_image_layout.grid_image(1, 0);
  std::vector<MatchedPoint> matches = *stitcher.m_match_set->find_matches(a, b);
  ASSERT_GE(matches.size(), 12u);
  matches.resize(12);
  for (std::size_t k = 0; k < 4; ++k) matches[k].point2.y() += 10;
  stitcher.m_match_set->add_matches(a, b, matches);
  // The pair must be trusted with all 12 matches, so that the loss of trust comes from the drop.
  ASSERT_TRUE(stitcher.is_trusted_match(a, b));

  LogCapture log;
  EXPECT_EQ(stitcher.reject_outlier_matches(), 4u);
  EXPECT_FALSE(stitcher.is_trusted_match(a, b));
  EXPECT_FALSE(stitcher.is_trusted_match(b, a));
  EXPECT_EQ(count(log.text(), "keeps too few matches to be trusted"), 1u) << log.text();
}

std::size_t total_matches(const VelmoraStitcher& stitcher) {
  std::size_t n = 0;
  for (const auto& entry : stitcher.m_match_set->m_match_sets) n += entry.second->size();
  return n;
}

// A synthetic grid with exact matches, some of them spoiled by a few pixels.
std::vector<vw::Matrix3x3> make_spoiled_grid(VelmoraStitcher& stitcher) {
  velmora_test::SyntheticGrid grid;
  grid.match_step = 40;
  const std::vector<vw::Matrix3x3> truth = velmora_test::make_synthetic_grid(stitcher, grid);
  const ImageLayout& layout = stitcher.m_image_layout;
  const double offsets[] = {6, -9, 14, 21, -7};
  int spoiled = 0;
  for (const auto& [a, b] : {std::pair(layout.grid_image(0, 0), layout.grid_image(1, 0)),
                            std::pair(layout.grid_image(1, 1), layout.grid_image(2, 1)),
                            std::pair(layout.grid_image(2, 0), layout.grid_image(2, 1))}) {
    std::vector<MatchedPoint> matches = *stitcher.m_match_set->find_matches(a, b);
    for (std::size_t k = 0; k < matches.size(); k += 11, ++spoiled)
      matches[k].point2 += vw::Vector2(offsets[spoiled % 5], offsets[(spoiled + 2) % 5] / 2);
    stitcher.m_match_set->add_matches(a, b, matches);
  }
  return truth;
}

// With rejection off and the head prior off, every spoiled match enters the fit and one intrinsics
// fit is logged; with the defaults, each of the three spoiled pairs logs one drop and two fits are
// logged.
TEST(OutlierMatchesAlign, DroppedOnlyWhenSetAndAProjectOpenedAgainAlignsTheSame) {
  VelmoraStitcher specified;
  specified.m_reject_outlier_matches = false;
  specified.m_head_prior_at_focal_length = false;
  const std::vector<vw::Matrix3x3> truth = make_spoiled_grid(specified);
  const std::size_t matches_before = total_matches(specified);
  {
    LogCapture log;
    specified.align(vw::ProgressCallback::dummy_instance());
    EXPECT_EQ(count(log.text(), "Outlier matches dropped"), 0u);
    EXPECT_EQ(count(log.text(), "Camera model: fl="), 1u);
  }
  const double specified_error =
      velmora_test::max_rotation_error_degrees(truth, velmora_test::rotations(specified));

  VelmoraStitcher stitcher;
  make_spoiled_grid(stitcher);
  {
    LogCapture log;
    stitcher.align(vw::ProgressCallback::dummy_instance());
    EXPECT_EQ(count(log.text(), "Dropped "), 3u) << log.text();
    EXPECT_EQ(count(log.text(), "Camera model: fl="), 2u);
  }
  const double error = velmora_test::max_rotation_error_degrees(truth, velmora_test::rotations(stitcher));
  std::cout << velmora::string_printf("[ figures  ] worst rotation error %.5f deg (every match: %.5f deg)\n", error,
                                      specified_error);
  EXPECT_LT(error, 0.002);
  // The spoiled matches must at least double the worst error when they are kept.
  EXPECT_GT(specified_error, 2 * error);
  EXPECT_NEAR(stitcher.m_image_layout.image(0)->m_camera_model.fl_in_pixels, 1000, 0.2);
  // Without rejection the stored matches stay as they were.
  EXPECT_EQ(total_matches(specified), matches_before);
  EXPECT_LT(total_matches(stitcher), matches_before);

  // The project holds the kept matches: opened again, nothing more is
  // dropped and one intrinsics fit gives the same cameras.
  VelmoraStitcher reopened;
  // Round trip through the project XML, so that the reopened stitcher starts from the kept matches
  // only.
  reopened.from_xml(stitcher.to_xml());
  LogCapture log;
  reopened.align(vw::ProgressCallback::dummy_instance());
  // Rejection still runs on the reopened project but finds nothing, so only one intrinsics fit
  // follows.
  EXPECT_EQ(count(log.text(), "Outlier matches dropped: 0\n"), 1u) << log.text();
  EXPECT_EQ(count(log.text(), "Camera model: fl="), 1u);
  ASSERT_EQ(reopened.m_image_layout.num_images(), stitcher.m_image_layout.num_images());
  for (int i = 0; i < stitcher.m_image_layout.num_images(); ++i) {
    const RotatedSimpleCameraModel& a = reopened.m_image_layout.image(i)->m_camera_model;
    const RotatedSimpleCameraModel& b = stitcher.m_image_layout.image(i)->m_camera_model;
    EXPECT_NEAR(a.fl_in_pixels, b.fl_in_pixels, 1e-5 * b.fl_in_pixels);
    // The angle of a^T b is the angle between the two rotations.
    EXPECT_LT(velmora_test::rotation_angle_degrees(a.rotation.transpose() * b.rotation), 1e-4) << i;
  }
}

// --- Rendered shoots ----------------------------------------------------------------

// Renders every seed's 2 x 3 shoot of 800 x 600 pictures into folder/seed-N,
// side by side, each with its truth.txt.
void render_shoots(const std::string& folder, const std::vector<int>& seeds, const std::string& options) {
  // One shell command: each seed renders and then writes its truth file in a background subshell,
  // and $pids collects their process ids.
  std::string command = "pids=; ";
  for (int seed : seeds) {
    const std::string shoot = folder + "/seed-" + std::to_string(seed);
    command += "( " +
               velmora_test::shoot_command(shoot, "--source-hfov 100 --rows 2 --cols 3 --size 800x600 --threads 1 "
                                                  "--seed " + std::to_string(seed) + " " + options) +
               " && " + velmora_test::truth_text_command(shoot) + " ) & pids=\"$pids $!\"; ";
  }
  // Every renderer must succeed: wait for each and fail on the first error.
  command += "for p in $pids; do wait $p || exit 1; done";
  // A nonzero exit from any renderer, or from the wait loop, fails the whole batch with the
  // folder's name.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("could not render the test shoots in " + folder);
}

// The rotation errors of the aligned shoot's pictures, in pixels at the true
// focal length, after the best global rotation.
std::vector<double> rotation_errors_pixels(const std::string& shoot) {
  const velmora_test::ShootTruth truth = velmora_test::read_shoot_truth(shoot);
  VelmoraStitcher stitcher;
  velmora_test::load_shoot_pictures(stitcher, shoot, 2);  // column-first, 2 rows
  // The error list below is matched to the truth picture by picture, so any other grid shape is
  // refused at once.
  if (stitcher.m_image_layout.m_size != vw::Vector2i(3, 2)) throw std::runtime_error("unexpected grid in " + shoot);
  stitcher.align(vw::ProgressCallback::dummy_instance());
  std::vector<vw::Matrix3x3> expected, estimated;
  for (auto const& picture : stitcher.m_image_layout.m_images) {
    // Truth is keyed by bare file name; at() throws when a picture has no truth entry.
    expected.push_back(truth.rotations.at(picture->m_filename.filename().string()));
    estimated.push_back(picture->m_camera_model.rotation);
  }
  std::vector<double> errors = velmora_test::rotation_errors_after_global(expected, estimated);
  // Each error is scaled by the true focal length to give pixels.
  for (double& e : errors) e *= truth.focal_length;
  return errors;
}

struct ShootCondition {
  const char* name;
  const char* options;
};

class OutlierMatchesShoots : public ::testing::TestWithParam<ShootCondition> {};

// Twelve seeds per condition; before outlier matches were dropped a quarter
// of such shoots came out more than a pixel off.
TEST_P(OutlierMatchesShoots, EveryPictureWithinEightTenthsOfAPixelAndTheMedianWithinAThird) {
  // Every shoot is rendered before any is aligned, all in one temporary folder.
  velmora_test::TempDir dir;
  std::vector<int> seeds;
  for (int seed = 1; seed <= 12; ++seed) seeds.push_back(seed);
  render_shoots(dir.path(), seeds, GetParam().options);

  std::vector<double> all;
  for (int seed : seeds) {
    const std::vector<double> errors = rotation_errors_pixels(dir / ("seed-" + std::to_string(seed)));
    const double worst = *std::max_element(errors.begin(), errors.end());
    std::cout << velmora::string_printf("[ figures  ] seed %2d: worst rotation error %.3f px\n", seed, worst);
    EXPECT_LE(worst, 0.8) << "seed " << seed;
    all.insert(all.end(), errors.begin(), errors.end());
  }
  std::sort(all.begin(), all.end());
  // Twelve shoots of six pictures give 72 errors, so the median is the mean of sorted elements 35
  // and 36.
  const double median = (all[(all.size() - 1) / 2] + all[all.size() / 2]) / 2;
  std::cout << velmora::string_printf("[ figures  ] median rotation error %.3f px over %zu pictures\n", median,
                                      all.size());
  EXPECT_LE(median, 0.3);
}

// The same twelve seeds under two renderer option sets: exposure stops 0 and 1.
INSTANTIATE_TEST_SUITE_P(Rendered2x3, OutlierMatchesShoots,
                         ::testing::Values(ShootCondition{"flat", "--exposure-stops 0"},
                                           ShootCondition{"exposure_steps", "--exposure-stops 1"}),
                         [](const ::testing::TestParamInfo<ShootCondition>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
