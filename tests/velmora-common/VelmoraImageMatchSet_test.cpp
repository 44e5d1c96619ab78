/*
 * Tests the helpers and the pair-matching pipeline of VelmoraImageMatchSet: windowed selection of
 * values, orientation deltas, rotated shifts, de-duplication, the orientation tolerance taken from
 * grid columns, the XML form and the disk cache. compute_matches is driven through CannedMatchSet,
 * which hands back fixed keypoints per picture, so each stage can be checked by counts in the
 * captured log: raw matches, matches after de-duplication, matches kept by the dominant
 * orientation, then by the dominant x and y shifts. The last test cuts two real pictures from one
 * synthetic scene and calls find_or_compute_matches from two instances with the disk cache on; the
 * second gets the same list without computing any keypoints.
 */
#include "velmora-common/VelmoraImageMatchSet.h"

#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"

#include <gtest/gtest.h>

#include <vw/FileIO/ImageIO.h>
#include <vw/Image/Manipulation.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using ImagePtr = ImageMatchSet::ImagePtr;
using Keypoints = ImageMatchSet::KeypointList;

constexpr double pi = 3.141592653589793;

// scale2 is always 1 and orientations default to 0, a zero delta, so scale1 is left free as a tag
// that tells which of several matches survived a filter.
MatchedPoint match(double x1, double y1, double x2, double y2, float scale1 = 1, float o1 = 0, float o2 = 0) {
  MatchedPoint m;
  m.point1 = vw::Vector2(x1, y1);
  m.point2 = vw::Vector2(x2, y2);
  m.scale1 = scale1;
  m.scale2 = 1;
  m.orientation1 = o1;
  m.orientation2 = o2;
  return m;
}

// The search restarts one past each hit, so overlapping occurrences count too; the log tests use
// this to demand that a line appears exactly once.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SelectDominantRange, MostPopulatedWindowLowestFirst) {
  struct Case {
    std::vector<double> values;
    double width;
    std::vector<double> kept;
  };
  const Case cases[] = {
      {{5, 1, 1.5, 9, 1.9}, 1.0, {1, 1.5, 1.9}},
      // Two windows of two: the lower one wins, even when it is listed last.
      {{10, 10.5, 1, 1.5}, 1.0, {1, 1.5}},
      // The window is half-open: 2 is not within [1, 2).
      {{1, 2, 2.5}, 1.0, {2, 2.5}},
      {{7}, 25.0, {7}},
  };
  for (const Case& c : cases) {
    // out starts with a sentinel -1, so the check below proves that kept values are appended after
    // it rather than written over it.
    std::vector<double> in = c.values, out = {-1};
    // The returned value must be the mean of the kept values, and the input is left sorted
    // ascending.
    const double mean = select_dominant_range(in, out, [](double v) { return v; }, c.width);
    std::vector<double> expected_out = {-1};
    expected_out.insert(expected_out.end(), c.kept.begin(), c.kept.end());
    EXPECT_EQ(out, expected_out);  // appended
    double sum = 0;
    for (double v : c.kept) sum += v;
    EXPECT_DOUBLE_EQ(mean, sum / double(c.kept.size()));
    EXPECT_TRUE(std::is_sorted(in.begin(), in.end()));
  }
  std::vector<double> none, out = {3};
  // Empty input returns 0 and leaves out as it was.
  EXPECT_EQ(select_dominant_range(none, out, [](double v) { return v; }, 1.0), 0.0);
  EXPECT_EQ(out, std::vector<double>({3}));
}

TEST(SelectDominantRange, OrientationDifferencesDoNotWrapAround) {
  // +3.1 and -3.1 rad are 0.08 rad apart round the circle, but the windows
  // are linear: each side stands alone, and the lower wins.
  std::vector<MatchedPoint> in = {match(0, 0, 0, 0, 1, 3.1f, 0), match(0, 0, 0, 0, 2, -3.1f, 0)}, out;
  // 0.3490658503988659 rad is 20 degrees; the two deltas, 3.1 and -3.1, lie more than a window
  // apart, so each forms a window of one and the tie goes to the lower, the match tagged scale1 =
  // 2.
  const double theta = select_dominant_range(in, out, matched_point_delta_orientation, 0.3490658503988659);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].scale1, 2);
  EXPECT_FLOAT_EQ(float(theta), -3.1f);
}

TEST(MatchMetrics, DeltaOrientationAndRotatedDelta) {
  // Brought into [-pi, pi) by one turn of the float 6.2831855.
  EXPECT_FLOAT_EQ(float(matched_point_delta_orientation(match(0, 0, 0, 0, 1, 3.0f, -3.0f))), 6.0f - 6.2831855f);
  EXPECT_FLOAT_EQ(float(matched_point_delta_orientation(match(0, 0, 0, 0, 1, -3.0f, 3.0f))), -6.0f + 6.2831855f);
  // 0.5 - 0.25 is already inside [-pi, pi), so no turn is added and the result is exact.
  EXPECT_EQ(matched_point_delta_orientation(match(0, 0, 0, 0, 1, 0.5f, 0.25f)), 0.25);
  const float pi_f = float(pi);  // 3.14159274, above pi
  // float(pi) is above pi, so the delta needs wrapping and comes back negative: +pi itself is
  // outside the range.
  EXPECT_LT(matched_point_delta_orientation(match(0, 0, 0, 0, 1, pi_f, 0)), 0);

  // point2 rotated by -theta, minus point1: with theta = 90 degrees, (1, 0)
  // becomes (0, -1).
  const double theta = pi / 2;
  const MatchedPoint m = match(10, 20, 1, 0);
  // The third field picks the component, 0 for x and 1 for y: (1, 0) turned by -90 degrees is (0,
  // -1), and minus (10, 20) that gives (-10, -21).
  EXPECT_NEAR((matched_point_rotate_delta{std::sin(-theta), std::cos(theta), 0})(m), -10, 1e-12);
  EXPECT_NEAR((matched_point_rotate_delta{std::sin(-theta), std::cos(theta), 1})(m), -21, 1e-12);
  // Sine 0 and cosine 1 is no rotation, so the result is the plain difference (13 - 10, 25 - 20) =
  // (3, 5).
  EXPECT_EQ((matched_point_rotate_delta{0, 1, 0})(match(10, 20, 13, 25)), 3);
  EXPECT_EQ((matched_point_rotate_delta{0, 1, 1})(match(10, 20, 13, 25)), 5);
}

TEST(MatchMetrics, DuplicatesAreTheSameTwoPositions) {
  // Scales and orientations take no part: of equal positions the first stays.
  const std::vector<MatchedPoint> raw = {match(5, 1, 2, 2, 1), match(1, 1, 2, 2, 2), match(5, 1, 2, 2, 3, 0.5f),
                                         match(1, 1, 2, 3, 4), match(1, 1, 2, 2, 5)};
  // Traced: the entries tagged 3 and 5 repeat the positions of the entries tagged 1 and 2 and are
  // dropped; the survivors come back ordered by position, (1,1)->(2,2) tagged 2, (1,1)->(2,3)
  // tagged 4, then (5,1)->(2,2) tagged 1.
  const std::vector<MatchedPoint> distinct = remove_duplicate_matches(raw);
  ASSERT_EQ(distinct.size(), 3u);
  EXPECT_EQ(distinct[0].scale1, 2);
  EXPECT_EQ(distinct[1].scale1, 4);
  EXPECT_EQ(distinct[2].scale1, 1);
}

TEST(MatchMetrics, OrientationToleranceFromTheGridColumns) {
  auto cell = [](int x, int y, bool valid = true) {
    auto p = std::make_shared<VelmoraStitcherImage>("/p.jpg");
    p->m_gridloc = vw::Vector2i(x, y);
    p->m_gridloc_valid = valid;
    return p;
  };
  const double ten = 0.17453292519943295, forty_five = 0.7853981633974483;
  // Only two VelmoraStitcherImage pictures, both with a valid grid location and in the same
  // column, get 10 degrees; a different column, an invalid location or a plain StitcherImage gives
  // 45.
  EXPECT_EQ(matching_orientation_tolerance(*cell(2, 0), *cell(2, 1)), ten);
  EXPECT_EQ(matching_orientation_tolerance(*cell(2, 0), *cell(3, 0)), forty_five);
  EXPECT_EQ(matching_orientation_tolerance(*cell(2, 0), *cell(2, 1, false)), forty_five);
  EXPECT_EQ(matching_orientation_tolerance(StitcherImage("/p.jpg"), *cell(2, 1)), forty_five);
}

// A match set whose keypoints are given per picture.
class CannedMatchSet : public VelmoraImageMatchSet {
public:
  // std::map::at throws std::out_of_range for a picture that was never given keypoints.
  void compute_features(ImagePtr p, KeypointList& out) override { out = keypoints.at(p); }
  std::map<ImagePtr, Keypoints> keypoints;
};

// 128 whole numbers in [0, 255]: distinct enough that each matches only itself.
std::vector<float> random_descriptor(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> d(128);
  // u is below 1, so floor(u * 256) is a whole number from 0 to 255.
  for (float& v : d) v = std::floor(unit(rng) * 256);
  return d;
}

vw::ip::InterestPoint keypoint(float x, float y, float orientation, const std::vector<float>& descriptor) {
  // Every keypoint gets scale 2, so only position, orientation and descriptor vary between them.
  vw::ip::InterestPoint k(x, y, 2.0f, orientation);
  k.descriptor = descriptor;
  return k;
}

TEST(VelmoraImageMatchSet, KeepsTheMatchesOfOneRotationAndShift) {
  // A fixed seed makes the keypoints, and with them the logged counts, the same on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto descriptor = [&] { return random_descriptor(rng); };
  CannedMatchSet set;
  ImagePtr a = std::make_shared<VelmoraStitcherImage>("/p/a.jpg"), b = std::make_shared<VelmoraStitcherImage>("/p/b.jpg");
  Keypoints& ka = set.keypoints[a];
  Keypoints& kb = set.keypoints[b];
  // 40 true matches: b sees the scene 300 pixels to the left, 5 down.
  for (int i = 0; i < 40; ++i) {
    const auto d = descriptor();
    // Orientations lie in (-3, 3); a and b share each one, so every true match has a delta of 0.
    const float x = 400 + unit(rng) * 300, y = unit(rng) * 600, o = (unit(rng) * 2 - 1) * 3;
    ka.push_back(keypoint(x, y, o, d));
    kb.push_back(keypoint(x - 300, y + 5, o, d));
  }
  // 5 matches with another shift, 3 with another rotation (within the
  // matcher's 45 degrees, outside the filter's 10).
  for (int i = 0; i < 8; ++i) {
    const auto d = descriptor();
    const float x = 400 + unit(rng) * 300, y = unit(rng) * 600;
    ka.push_back(keypoint(x, y, 1.0f, d));
    // For i = 0..4 the x shifts are -100, -200, -400, -500 and -600 with y shift -200; for i =
    // 5..7 the shift is the true one but the orientation differs by 0.5 rad, about 28.6 degrees.
    kb.push_back(i < 5 ? keypoint(x - 100 * float(i < 2 ? i + 1 : i + 2), y - 200, 1.0f, d) : keypoint(x - 300, y + 5, 1.5f, d));
  }
  // Two keypoints of a at one position (one position, two orientations)
  // matching one position of b: one match after de-duplication.
  const auto d = descriptor();
  ka.push_back(keypoint(100, 100, 0.5f, d));
  // The deltas are 0 and about 0.02 rad, so whichever copy survives de-duplication also passes the
  // orientation filter.
  ka.push_back(keypoint(100, 100, 0.52f, d));
  kb.push_back(keypoint(-200, 105, 0.5f, d));

  LogCapture log;
  ImageMatchSet::MatchList out;
  set.compute_matches(a, b, out);
  // Traced: 40 + 8 + 2 = 50 matches, 49 after de-duplication, 46 after the orientation filter
  // drops the 3 rotated ones, 41 after the x shift drops the 5 shifted ones; the y shift drops
  // none.
  ASSERT_EQ(out.size(), 41u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_NEAR(out[i].point2.x() - out[i].point1.x(), -300, 1e-4);
    EXPECT_NEAR(out[i].point2.y() - out[i].point1.y(), 5, 1e-4);
    if (i > 0) {
      // The output comes in nondecreasing y shift, the order the last windowed selection leaves.
      EXPECT_LE(out[i - 1].point2.y() - out[i - 1].point1.y(), out[i].point2.y() - out[i].point1.y());
    }
  }
  const std::string text = log.text();
  for (const char* line : {"compute_matches: /p/a.jpg (unplaced) and /p/b.jpg (unplaced)\n", "matched_1: 50\n",
                           "all_matches: 49\n",
                           "  Found 49 matches between /p/a.jpg (unplaced) and /p/b.jpg (unplaced) after removing 1 "
                           "duplicates\n",
                           "PCADBG: a:/p/a.jpg (unplaced), b:/p/b.jpg (unplaced), matches:49\n",
                           "Angle width for dominant orientation: 10\n",
                           "  After filter for dominant orientation: 46 matches, estimated rotation = 0 degrees\n",
                           "Estimated delta x is -300, 41 inliers\n", "Estimated delta y is 5, 41 inliers\n"})
    EXPECT_EQ(count(text, line), 1u) << line << "\n" << text;
  // One call each for orientation, x shift and y shift.
  EXPECT_EQ(count(text, "Calling select_dominant_range with "), 3u);
}

TEST(VelmoraImageMatchSet, ShiftWindowsAre25PixelsWide) {
  // 20 matches shifted by (-300, 5) and one more whose shift differs by 24 or
  // 25 pixels along x or y. A window starts at a shift and holds the 25
  // pixels above it: 24 above the cluster is inside, 25 above is not; 24
  // below starts a window that still reaches the cluster, 25 below does not.
  struct Case {
    float off_x, off_y;
    bool kept;
  };
  const Case cases[] = {{24, 0, true},  {25, 0, false}, {-24, 0, true},  {-25, 0, false},
                        {0, 24, true},  {0, 25, false}, {0, -24, true},  {0, -25, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "off by (" << c.off_x << ", " << c.off_y << ")");
    std::mt19937 rng(11);
    CannedMatchSet set;
    ImagePtr a = std::make_shared<VelmoraStitcherImage>("/p/a.jpg"), b = std::make_shared<VelmoraStitcherImage>("/p/b.jpg");
    for (int i = 0; i <= 20; ++i) {
      const auto d = random_descriptor(rng);
      // Only match 20 gets the offset; its point1 x is 400 + 10 * 20 = 600, which the check below
      // looks for.
      const float x = 400 + 10 * float(i), y = 100 + 20 * float(i);
      const bool odd = i == 20;
      set.keypoints[a].push_back(keypoint(x, y, 0, d));
      set.keypoints[b].push_back(keypoint(x - 300 + (odd ? c.off_x : 0), y + 5 + (odd ? c.off_y : 0), 0, d));
    }
    ImageMatchSet::MatchList out;
    set.compute_matches(a, b, out);
    EXPECT_EQ(out.size(), c.kept ? 21u : 20u);
    const bool odd_kept = std::any_of(out.begin(), out.end(), [](const MatchedPoint& m) { return m.point1.x() == 600; });
    EXPECT_EQ(odd_kept, c.kept);
  }
}

TEST(VelmoraImageMatchSet, NoKeypointsGiveNoMatches) {
  CannedMatchSet set;
  ImagePtr a = std::make_shared<VelmoraStitcherImage>("/a.jpg"), b = std::make_shared<VelmoraStitcherImage>("/b.jpg");
  set.keypoints[a] = {};
  set.keypoints[b] = {keypoint(1, 1, 0, std::vector<float>(128, 1.0f))};
  set.set_feature_matcher(VelmoraImageMatchSet::VW_FEATURE_MATCHER);
  LogCapture log;
  // out starts with one match, and with no keypoints in a it comes back holding just that match.
  ImageMatchSet::MatchList out = {match(1, 2, 3, 4)};
  set.compute_matches(a, b, out);
  EXPECT_EQ(out.size(), 1u);  // left as it was
  const std::string text = log.text();
  // With the VW matcher chosen the logged width is 20, where the default matcher above logged 10.
  for (const char* line : {"matched_1: 0\n", "all_matches: 0\n", "Angle width for dominant orientation: 20\n",
                           "Calling select_dominant_range with 0 matches\n",
                           "  After filter for dominant orientation: 0 matches, estimated rotation = 0 degrees\n"})
    EXPECT_EQ(count(text, line), 1u) << line << "\n" << text;
  // With no matches left after the orientation filter, neither shift is estimated.
  EXPECT_EQ(count(text, "Estimated delta"), 0u);
}

TEST(VelmoraImageMatchSet, XmlFormAndSettings) {
  LogCapture log;
  VelmoraImageMatchSet written;
  // The constructor alone logs the default matcher, 1.
  EXPECT_EQ(count(log.text(), "Setting feature matcher to 1\n"), 1u);
  written.m_max_x_dim = 800;
  written.m_normalize_image = false;
  written.m_oversample = true;
  written.set_feature_matcher(VelmoraImageMatchSet::VW_FEATURE_MATCHER);
  auto a = std::make_shared<VelmoraStitcherImage>("/p/a.jpg"), b = std::make_shared<VelmoraStitcherImage>("/p/b.jpg");
  written.add_matches(a, b, {match(1, 2, 3, 4)});
  const XmlNode node = written.to_xml();
  // VW_FEATURE_MATCHER is written as 2, after the version and the three settings.
  EXPECT_TRUE(node.to_string().starts_with("<VelmoraImageMatchSet>\n <version>2</version>\n <max_x_dim>800</max_x_dim>\n"
                                           " <normalize_image>0</normalize_image>\n <oversample>1</oversample>\n"
                                           " <feature_matcher>2</feature_matcher>\n <ImageMatchSet>\n"));

  const ImageMatchSet::ImageMap images = {{a->m_filename, a}, {b->m_filename, b}};
  VelmoraImageMatchSet read;
  read.from_xml(node, images);
  EXPECT_EQ(read.to_xml().to_string(), node.to_string());
  EXPECT_EQ(read.feature_matcher(), VelmoraImageMatchSet::VW_FEATURE_MATCHER);

  // An element without feature_matcher reads as matcher 1, logged.
  XmlNode old = XmlNode::from_string(node.to_string());
  auto& children = old.children();
  // The children run version, max_x_dim, normalize_image, oversample, feature_matcher, so index 4
  // removes feature_matcher.
  children.erase(children.begin() + 4);
  VelmoraImageMatchSet older;
  older.set_feature_matcher(VelmoraImageMatchSet::VW_FEATURE_MATCHER);
  const size_t before = count(log.text(), "Setting feature matcher to 1\n");
  older.from_xml(old, images);
  EXPECT_EQ(older.feature_matcher(), VelmoraImageMatchSet::LOWE_FEATURE_MATCHER);
  EXPECT_EQ(count(log.text(), "Setting feature matcher to 1\n"), before + 1);
  EXPECT_EQ(older.m_max_x_dim, 800);
  // Matches added for (a, b) are also found when asked for as (b, a).
  EXPECT_TRUE(older.find_matches(b, a));

  // A node named ImageMatchSet rather than VelmoraImageMatchSet is refused with
  // std::runtime_error.
  EXPECT_THROW(older.from_xml(XmlNode("ImageMatchSet"), images), std::runtime_error);
}

}  // namespace

namespace {

// Two pictures cut from one textured scene, the second 200 pixels to the
// right of the first: real keypoints, the whole road of a pair, cached.
TEST(VelmoraImageMatchSet, NeighbouringPicturesMatchByTheirShiftAndComeBackFromTheCache) {
  velmora_test::TempDir folder;
  velmora_test::ScopedEnv home("HOME", folder.path().c_str());
  std::filesystem::create_directory(folder / "Velmoras");

  vw::ImageView<vw::PixelRGB<vw::uint8>> scene(800, 500);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> grey(800 * 500, 110.0);
  for (int i = 0; i < 900; ++i) {
    // 900 Gaussian blobs on a grey of 110: sigma runs from 1.5 to 9.5, mostly small since it grows
    // with the product of two uniforms, and the amplitude runs from -80 to +80.
    const double cx = unit(rng) * 800, cy = unit(rng) * 500, s = 1.5 + 8 * unit(rng) * unit(rng);
    const double amplitude = (unit(rng) - 0.5) * 160;
    // Each blob is drawn only within 3 sigma of its centre, clipped to the 800 x 500 scene.
    for (int y = std::max(0, int(cy - 3 * s)); y < std::min(500, int(cy + 3 * s) + 1); ++y)
      for (int x = std::max(0, int(cx - 3 * s)); x < std::min(800, int(cx + 3 * s) + 1); ++x)
        grey[size_t(y) * 800 + size_t(x)] +=
            amplitude * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * s * s));
  }
  for (int y = 0; y < 500; ++y)
    for (int x = 0; x < 800; ++x) {
      // Clamped to [0, 255] before the cast so that bright or dark overlaps saturate instead of
      // wrapping.
      const auto v = vw::uint8(std::clamp(grey[size_t(y) * 800 + size_t(x)], 0.0, 255.0));
      scene(x, y) = vw::PixelRGB<vw::uint8>(v, v, v);
    }
  vw::write_image(folder / "a.png", vw::crop(scene, vw::BBox2i(0, 0, 600, 500)));
  // a covers scene x 0..599 and b covers 200..799, so a scene point in b lies 200 pixels left of
  // the same point in a: point2.x - point1.x = -200.
  vw::write_image(folder / "b.png", vw::crop(scene, vw::BBox2i(200, 0, 600, 500)));
  auto a = std::make_shared<VelmoraStitcherImage>(folder / "a.png");
  auto b = std::make_shared<VelmoraStitcherImage>(folder / "b.png");

  // A static switch shared by all instances; it is turned off again at the end of the test.
  ImageMatchSet::s_use_disk_cache_for_matches = true;
  VelmoraImageMatchSet first;
  const auto list = first.find_or_compute_matches(a, b);
  ASSERT_GE(list->size(), 20u);
  for (const MatchedPoint& m : *list) {
    EXPECT_NEAR(m.point2.x() - m.point1.x(), -200, 2);
    EXPECT_NEAR(m.point2.y() - m.point1.y(), 0, 2);
  }

  VelmoraImageMatchSet second;
  const auto cached = second.find_or_compute_matches(a, b);
  // The second instance returned a result without any keypoints, so it computed no features.
  EXPECT_TRUE(second.m_feature_sets.empty());  // no keypoints were needed
  EXPECT_EQ(to_xml(*cached).to_string(), to_xml(*list).to_string());
  ImageMatchSet::s_use_disk_cache_for_matches = false;
}

}  // namespace
