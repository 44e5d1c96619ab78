/*
 * Covers how the stitcher picks and checks image pairs. It lists neighbour and master pairs in a
 * fixed order, trusts a pair once ten matches are stored, and links trusted neighbours as weak
 * pointers. It also measures the feature error of trusted pairs and the overlap between grid
 * neighbours. Grid matching must hold keypoints for only about two rows, report progress and stop
 * when asked. Grids come from make_grid with identical cameras; match lists are put straight into
 * the match set, and results are read back through returned lists, trust checks and captured log
 * text.
 */
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vw/Core/Exception.h>
#include <vw/Core/ProgressCallback.h>

#include "tests/common/support/LogCapture.h"
#include "tests/velmora-common/support/StitcherGrid.h"
#include "velmora-common/MatchedPoint.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

using ImagePtr = VelmoraStitcher::ImagePtr;
using ImagePair = VelmoraStitcher::ImagePair;
using Cell = std::pair<int, int>;
using CellPair = std::pair<Cell, Cell>;
using velmora_test::rotation_x;
using velmora_test::rotation_y;

// A complete columns x rows grid (column-first shooting order) of 1000 x 800
// pictures at focal length 1000, all looking straight ahead.
void make_grid(VelmoraStitcher& stitcher, int columns, int rows) {
  // Every picture starts with the same identity rotation; tests that need other rotations set them
  // afterwards.
  RotatedSimpleCameraModel camera;
  camera.pixel_size = vw::Vector2i(1000, 800);
  camera.center_pixel = vw::Vector2(500, 400);
  camera.fl_in_pixels = 1000;
  camera.rotation = vw::math::identity_matrix<3>();
  velmora_test::make_stitcher_grid(stitcher, columns, rows, camera);
}

// Pairs become grid-coordinate pairs, so whole lists compare with plain literals.
std::vector<CellPair> cells(const std::vector<ImagePair>& pairs) {
  std::vector<CellPair> out;
  for (const ImagePair& p : pairs)
    out.push_back({{p.first->m_gridloc.x(), p.first->m_gridloc.y()}, {p.second->m_gridloc.x(), p.second->m_gridloc.y()}});
  return out;
}

// n matches along a diagonal with point2 = point1 - offset: for i = 2 and offset (3, 4), point1
// (160, 240) pairs with (157, 236). Under identical cameras each residual is the offset itself.
std::vector<MatchedPoint> matches_off_by(int n, vw::Vector2 offset) {
  std::vector<MatchedPoint> matches(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    matches[std::size_t(i)].point1 = vw::Vector2(100 + 30 * i, 200 + 20 * i);
    matches[std::size_t(i)].point2 = matches[std::size_t(i)].point1 - offset;
  }
  return matches;
}

TEST(VelmoraStitcherPairs, NeighbourPairsOfThreeByTwoInFixedOrder) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 3, 2);
  std::vector<ImagePair> plain, wrapped;
  stitcher.find_neighboring_image_pairs(false, plain);
  stitcher.find_neighboring_image_pairs(true, wrapped);
  // Each cell: right neighbour first, then the one below; a closed row adds
  // (last, first) in the last cell's turn.
  const std::vector<CellPair> expected_plain = {{{0, 0}, {1, 0}}, {{0, 0}, {0, 1}}, {{1, 0}, {2, 0}}, {{1, 0}, {1, 1}},
                                                {{2, 0}, {2, 1}}, {{0, 1}, {1, 1}}, {{1, 1}, {2, 1}}};
  const std::vector<CellPair> expected_wrapped = {{{0, 0}, {1, 0}}, {{0, 0}, {0, 1}}, {{1, 0}, {2, 0}},
                                                  {{1, 0}, {1, 1}}, {{2, 0}, {0, 0}}, {{2, 0}, {2, 1}},
                                                  {{0, 1}, {1, 1}}, {{1, 1}, {2, 1}}, {{2, 1}, {0, 1}}};
  EXPECT_EQ(cells(plain), expected_plain);
  EXPECT_EQ(cells(wrapped), expected_wrapped);

  // The list is appended to, not replaced.
  stitcher.find_neighboring_image_pairs(false, plain);
  // Seven pairs appended to the first seven give 14.
  EXPECT_EQ(plain.size(), 14u);
}

TEST(VelmoraStitcherPairs, NeighbourPairCounts) {
  struct Case {
    int columns, rows;
    bool wrap;
    std::size_t pairs;
  } cases[] = {
      {4, 3, false, 17}, {4, 3, true, 20}, {1, 4, false, 3}, {1, 4, true, 3},  // one column: vertical only
      {3, 1, false, 2},  {3, 1, true, 3},  {2, 2, true, 4},  {2, 1, true, 1},  // two columns never close
      {1, 1, true, 0},
  };
  // 4 x 3 without wrap: 3 pairs per row times 3 rows plus 4 per column gap times 2 gives 17, and
  // closing each row adds 3 more for 20. A single column has nothing to close, and two columns add
  // no closing pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows << " wrap " << c.wrap);
    VelmoraStitcher stitcher;
    make_grid(stitcher, c.columns, c.rows);
    std::vector<ImagePair> pairs;
    stitcher.find_neighboring_image_pairs(c.wrap, pairs);
    EXPECT_EQ(pairs.size(), c.pairs);
  }
  VelmoraStitcher row;
  make_grid(row, 4, 1);
  std::vector<ImagePair> pairs;
  row.find_neighboring_image_pairs(true, pairs);
  // A closed row's last pair joins its last cell back to its first.
  EXPECT_EQ(cells(pairs).back(), CellPair({3, 0}, {0, 0}));
}

// The message names the empty cell by its grid location, X1Y2.
TEST(VelmoraStitcherPairs, IncompleteGridIsAReadableError) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 2, 3);
  stitcher.m_image_layout.m_images.pop_back();  // cell (1, 2) is now empty
  stitcher.m_image_layout.update_layout();
  std::vector<ImagePair> pairs;
  try {
    stitcher.find_neighboring_image_pairs(false, pairs);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("X1Y2"), std::string::npos) << e.what();
  }
}

// Master pairs join a picture of this stitcher to the master picture in the same cell.
// Constraining pairs list the 4 neighbour pairs of a 2 x 2 grid first, then 4 pairs per master:
// indices 4 to 7 for the first master and 8 to 11 for the second.
TEST(VelmoraStitcherPairs, MasterPairsFollowTheNeighboursAndAreCounted) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 2, 2);
  {
    // No master: nothing appended, but the count is logged on every call.
    LogCapture log;
    std::vector<ImagePair> pairs;
    stitcher.find_master_slave_image_pairs(pairs);
    stitcher.find_master_slave_image_pairs(pairs);
    EXPECT_TRUE(pairs.empty());
    const std::string text = log.text();
    const std::string record = "Added 0 image pairs from 0 master images\n";
    ASSERT_NE(text.find(record), std::string::npos) << text;
    EXPECT_NE(text.find(record, text.find(record) + 1), std::string::npos) << text;
  }
  auto master1 = std::make_shared<VelmoraStitcher>(), master2 = std::make_shared<VelmoraStitcher>();
  make_grid(*master1, 2, 2);
  make_grid(*master2, 2, 2);
  stitcher.add_master(master1);
  stitcher.add_master(master2);
  LogCapture log;
  std::vector<ImagePair> pairs;
  stitcher.find_constraining_image_pairs(false, pairs);
  ASSERT_EQ(pairs.size(), 4u + 8u);
  // Per master, row by row: (this picture, the master's of the same cell).
  EXPECT_EQ(pairs[4].first, stitcher.m_image_layout.grid_image(0, 0));
  EXPECT_EQ(pairs[4].second, master1->m_image_layout.grid_image(0, 0));
  EXPECT_EQ(pairs[5].second, master1->m_image_layout.grid_image(1, 0));
  // Index 6 is cell (0, 1), so within a master the cells go along each row first.
  EXPECT_EQ(pairs[6].second, master1->m_image_layout.grid_image(0, 1));
  EXPECT_EQ(pairs[8].second, master2->m_image_layout.grid_image(0, 0));
  EXPECT_NE(log.text().find("Added 8 image pairs from 2 master images\n"), std::string::npos);

  // A master of another grid size is refused with its sizes.
  auto other = std::make_shared<VelmoraStitcher>();
  make_grid(*other, 3, 2);
  other->m_velmora_filename = "/tmp/other.velmora";
  // add_master accepts the mismatched grid; the refusal comes when pairs are listed.
  stitcher.add_master(other);
  try {
    stitcher.find_master_slave_image_pairs(pairs);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("/tmp/other.velmora"), std::string::npos) << what;
    EXPECT_NE(what.find("3 columns by 2 rows"), std::string::npos) << what;
  }
}

// Ten stored matches make a pair trusted and nine do not. A pair with no list stays untrusted, and
// asking about it computes no matches.
TEST(VelmoraStitcherPairs, TrustNeedsTenStoredMatches) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 3, 2);
  stitcher.m_wrap_neighbors = true;
  auto at = [&](int x, int y) { return stitcher.m_image_layout.grid_image(x, y); };
  auto& match_set = *stitcher.m_match_set;
  match_set.add_matches(at(0, 0), at(1, 0), matches_off_by(10, vw::Vector2()));
  match_set.add_matches(at(1, 0), at(2, 0), matches_off_by(9, vw::Vector2()));
  match_set.add_matches(at(2, 1), at(0, 1), matches_off_by(12, vw::Vector2()));  // the closing pair of row 1
  match_set.add_matches(at(0, 0), at(0, 1), matches_off_by(11, vw::Vector2()));

  EXPECT_TRUE(stitcher.is_trusted_match(at(0, 0), at(1, 0)));
  EXPECT_TRUE(stitcher.is_trusted_match(at(1, 0), at(0, 0)));  // stored both ways
  EXPECT_FALSE(stitcher.is_trusted_match(at(1, 0), at(2, 0)));
  EXPECT_FALSE(stitcher.is_trusted_match(at(1, 1), at(2, 1)));  // no list
  EXPECT_TRUE(match_set.find_matches(at(1, 1), at(2, 1)) == nullptr);  // and none computed

  // The list is replaced. With m_wrap_neighbors on, the closing pair of row 1 counts, while the
  // 9-match pair (1, 0)-(2, 0) is left out; order follows the neighbour listing.
  std::vector<ImagePair> trusted = {{at(2, 1), at(2, 1)}};  // replaced, not appended to
  stitcher.find_matching_image_pairs(trusted);
  const std::vector<CellPair> expected = {{{0, 0}, {1, 0}}, {{0, 0}, {0, 1}}, {{2, 1}, {0, 1}}};
  EXPECT_EQ(cells(trusted), expected);

  // Each picture gets its trusted partners in pair order; (0, 1) reaches (2, 1) through the row's
  // closing pair, and (1, 1) has none.
  stitcher.compute_matching_neighbors();
  auto neighbors = [&](int x, int y) {
    std::vector<ImagePtr> held;
    for (auto const& n : at(x, y)->m_neighbors) held.push_back(n.lock());
    return held;
  };
  EXPECT_EQ(neighbors(0, 0), (std::vector<ImagePtr>{at(1, 0), at(0, 1)}));
  EXPECT_EQ(neighbors(0, 1), (std::vector<ImagePtr>{at(0, 0), at(2, 1)}));
  EXPECT_TRUE(at(1, 1)->m_neighbors.empty());
}

// Neighbours are weak pointers (read back with lock()), so once the stitcher is gone both pictures
// expire even though each lists the other.
TEST(VelmoraStitcherPairs, NeighboursDoNotKeepEachOtherAlive) {
  std::weak_ptr<VelmoraStitcherImage> first, second;
  {
    VelmoraStitcher stitcher;
    make_grid(stitcher, 2, 1);
    auto at = [&](int x, int y) { return stitcher.m_image_layout.grid_image(x, y); };
    stitcher.m_match_set->add_matches(at(0, 0), at(1, 0), matches_off_by(12, vw::Vector2()));
    stitcher.compute_matching_neighbors();
    ASSERT_EQ(at(0, 0)->m_neighbors.size(), 1u);
    first = at(0, 0);
    second = at(1, 0);
  }
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(second.expired());
}

TEST(VelmoraStitcherPairs, GridAdjacency) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 3, 2);
  auto at = [&](int x, int y) { return stitcher.m_image_layout.grid_image(x, y); };
  // A picture counts as its own neighbour; diagonal cells and the two ends of a row do not, even
  // though a closed row pairs those ends.
  EXPECT_TRUE(VelmoraStitcher::images_are_neighbors(at(0, 0), at(0, 0)));
  EXPECT_TRUE(VelmoraStitcher::images_are_neighbors(at(0, 0), at(1, 0)));
  EXPECT_TRUE(VelmoraStitcher::images_are_neighbors(at(1, 1), at(1, 0)));
  EXPECT_FALSE(VelmoraStitcher::images_are_neighbors(at(0, 0), at(1, 1)));
  EXPECT_FALSE(VelmoraStitcher::images_are_neighbors(at(2, 0), at(0, 0)));  // ends of a closed row
}

// Ten matches give 20 residuals, an x and a y for each. Offset (3, 4) gives rms 5 with or without
// the robust flag; at offset (12, 16) the robust result is 20 times the fourth root of 0.25, about
// 14.14. The 9-match pair is untrusted and stays out of the global error.
TEST(VelmoraStitcherPairs, FeatureErrorOfTrustedPairsInPixels) {
  struct Case {
    bool robust;
    vw::Vector2 offset;
    double rms;
  } cases[] = {
      {false, vw::Vector2(3, 4), 5.0},
      {true, vw::Vector2(3, 4), 5.0},
      {true, vw::Vector2(12, 16), 20 * std::sqrt(std::sqrt(0.25))},  // q = 400: about 0.7071 of 20
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "robust " << c.robust << " offset " << c.offset);
    VelmoraStitcher stitcher;
    make_grid(stitcher, 2, 2);
    stitcher.m_robust_matching = c.robust;
    // With no trusted pair the global error is empty and its rms is 0.
    EXPECT_EQ(stitcher.compute_global_error().rms(), 0);  // nothing trusted yet
    auto at = [&](int x, int y) { return stitcher.m_image_layout.grid_image(x, y); };
    // Identical cameras: every match lands offset away from its point2.
    stitcher.m_match_set->add_matches(at(0, 0), at(1, 0), matches_off_by(10, c.offset));
    stitcher.m_match_set->add_matches(at(1, 0), at(1, 1), matches_off_by(9, vw::Vector2(50, 0)));  // untrusted
    ErrorVector pair;
    stitcher.compute_feature_alignment_error(at(0, 0), at(1, 0), pair, 1.0);
    EXPECT_EQ(pair.m_residuals.size(), 20u);
    EXPECT_NEAR(pair.rms(), c.rms, 1e-9);
    EXPECT_DOUBLE_EQ(pair.m_total_weight, 1.0);
    const ErrorStats global = stitcher.compute_global_error();
    EXPECT_NEAR(global.rms(), c.rms, 1e-9);
    EXPECT_DOUBLE_EQ(global.m_total_weight, 1.0);
  }
}

// The check that the pair is trusted runs before any error is computed; an untrusted pair aborts
// the process.
TEST(VelmoraStitcherPairsDeathTest, FeatureErrorOfAnUntrustedPairIsAnInternalError) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 2, 1);
  ErrorStats stats;
  EXPECT_DEATH(stitcher.compute_feature_alignment_error(stitcher.m_image_layout.image(0),
                                                        stitcher.m_image_layout.image(1), stats, 1.0),
               "is_trusted_match\\(a,b\\)");
}

TEST(VelmoraStitcherPairs, OverlapOfRowAndColumnNeighbours) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 2, 2);
  auto at = [&](int x, int y) { return stitcher.m_image_layout.grid_image(x, y); };
  // Field of view 2 atan(500 / 1000) across, 2 atan(400 / 1000) down.
  const double hfov = 2 * std::atan(0.5) * 180 / M_PI, vfov = 2 * std::atan(0.4) * 180 / M_PI;
  const double pan = 30 * M_PI / 180, tilt = 20 * M_PI / 180;
  at(1, 0)->m_camera_model.rotation = rotation_y(pan);
  at(0, 1)->m_camera_model.rotation = rotation_x(-tilt);
  at(1, 1)->m_camera_model.rotation = rotation_y(pan) * rotation_x(-tilt);
  // Min 100 and max 0 start each range empty, so the first overlap found sets both; with no
  // overlap they stay as given.
  Range<double> horizontal(100, 0), vertical(100, 0);
  LogCapture log;
  stitcher.find_overlap_range(horizontal, vertical);
  // Row neighbours are 30 degrees apart (the lower row a little less, as
  // its centres lie off the equator, so it overlaps more); column
  // neighbours 20 degrees.
  EXPECT_NEAR(horizontal.min, (hfov - 30) / hfov * 100, 1e-9);
  EXPECT_GT(horizontal.max, horizontal.min);
  EXPECT_LT(horizontal.max, horizontal.min + 5);
  EXPECT_NEAR(vertical.min, (vfov - 20) / vfov * 100, 1e-9);
  EXPECT_NEAR(vertical.max, vertical.min, 1e-9);
  const std::string text = log.text();
  EXPECT_NE(text.find(" neighbors: IMG_0.jpg X0Y0, IMG_2.jpg X1Y0\n spacing: 30\n fov: 53.1301\n overlap: "),
            std::string::npos)
      << text;

  // Pictures too far apart to overlap leave the ranges alone and log no
  // overlap.
  at(1, 0)->m_camera_model.rotation = rotation_y(60 * M_PI / 180);
  at(0, 1)->m_camera_model.rotation = rotation_x(-50 * M_PI / 180);
  at(1, 1)->m_camera_model.rotation = rotation_y(100 * M_PI / 180) * rotation_x(-50 * M_PI / 180);
  Range<double> h2(100, 0), v2(100, 0);
  LogCapture quiet;
  stitcher.find_overlap_range(h2, v2);
  EXPECT_EQ(h2.min, 100);
  EXPECT_EQ(h2.max, 0);
  EXPECT_EQ(v2.min, 100);
  EXPECT_EQ(v2.max, 0);
  EXPECT_EQ(quiet.text().find("overlap"), std::string::npos) << quiet.text();
}

// Keypoints and matches without pictures: every picture gets one keypoint,
// every pair 12 matches. Records how many pictures hold keypoints whenever a
// pair is matched.
class CountingMatchSet : public VelmoraImageMatchSet {
 public:
  void compute_features(ImagePtr, KeypointList& out) override { out.resize(1); }
  // m_feature_sets.size() is taken after both pictures' keypoints are found, giving how many
  // pictures hold keypoints while this pair is matched.
  void compute_matches(ImagePtr a, ImagePtr b, MatchList& out) override {
    find_or_compute_features(a);
    find_or_compute_features(b);
    held.push_back(m_feature_sets.size());
    out = matches_off_by(12, vw::Vector2());
  }
  std::vector<std::size_t> held;
};

// Records the reports; asks for an abort at the report abort_at (-1: never).
class RecordingProgress : public vw::ProgressCallback {
 public:
  // Report methods are const, so the recorded state is mutable; the abort is requested during the
  // abort_at-th report.
  void report_progress(double p) const override {
    reports.push_back(p);
    if (int(reports.size()) == abort_at) request_abort();
  }
  void report_finished() const override { finished = true; }
  mutable std::vector<double> reports;
  mutable bool finished = false;
  int abort_at = -1;
};

// A 6 x 5 grid has 5 * 5 + 6 * 4 = 49 pairs, each matched once. No more than a row plus two
// pictures may hold keypoints at a time, and none are left at the end.
TEST(VelmoraStitcherPairs, GridMatchingHoldsKeypointsOfAboutTwoRows) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 6, 5);
  auto match_set = std::make_shared<CountingMatchSet>();
  stitcher.m_match_set = match_set;
  RecordingProgress progress;
  stitcher.find_or_compute_grid_matches(progress);

  std::vector<ImagePair> pairs;
  stitcher.find_neighboring_image_pairs(false, pairs);
  ASSERT_EQ(match_set->held.size(), pairs.size());
  for (const ImagePair& p : pairs) EXPECT_TRUE(stitcher.is_trusted_match(p.first, p.second));
  std::size_t most = 0;
  for (std::size_t n : match_set->held) most = std::max(most, n);
  EXPECT_LE(most, 6u + 2u);  // a row and a bit, never the 30 pictures
  EXPECT_GE(most, 6u);
  EXPECT_TRUE(match_set->m_feature_sets.empty());
  // One report before the first pair and one after each pair: 50 reports, the second being 1/49
  // and the last 1.0.
  ASSERT_EQ(progress.reports.size(), pairs.size() + 1);
  EXPECT_EQ(progress.reports[1], 1.0 / double(pairs.size()));
  EXPECT_EQ(progress.reports.back(), 1.0);
  EXPECT_TRUE(progress.finished);

  // A second run takes every list from memory.
  stitcher.find_or_compute_grid_matches(progress);
  // No compute_matches call follows, as every pair already has its list.
  EXPECT_EQ(match_set->held.size(), pairs.size());
}

TEST(VelmoraStitcherPairs, GridMatchingEdgeCases) {
  {
    // One picture: nothing to match, progress 1 at once.
    VelmoraStitcher stitcher;
    make_grid(stitcher, 1, 1);
    auto match_set = std::make_shared<CountingMatchSet>();
    stitcher.m_match_set = match_set;
    RecordingProgress progress;
    stitcher.find_or_compute_grid_matches(progress);
    EXPECT_EQ(progress.reports, std::vector<double>{1.0});
    EXPECT_TRUE(match_set->held.empty());
  }
  {
    // A cancel ends matching at the next report; what was matched stays.
    VelmoraStitcher stitcher;
    make_grid(stitcher, 3, 2);
    auto match_set = std::make_shared<CountingMatchSet>();
    stitcher.m_match_set = match_set;
    RecordingProgress progress;
    // A 3 x 2 grid has 7 pairs; the third report comes after two pairs, so exactly two are matched
    // before vw::Aborted is thrown and report_finished is never called.
    progress.abort_at = 3;
    EXPECT_THROW(stitcher.find_or_compute_grid_matches(progress), vw::Aborted);
    EXPECT_EQ(match_set->held.size(), 2u);
    EXPECT_FALSE(progress.finished);
  }
  {
    // Master pairs come last, so a master keeps every picture's keypoints
    // until its own pair.
    VelmoraStitcher stitcher;
    make_grid(stitcher, 3, 2);
    auto master = std::make_shared<VelmoraStitcher>();
    make_grid(*master, 3, 2);
    stitcher.add_master(master);
    auto match_set = std::make_shared<CountingMatchSet>();
    stitcher.m_match_set = match_set;
    stitcher.find_or_compute_grid_matches(vw::ProgressCallback::dummy_instance());
    // Seven neighbour pairs and then one master pair per cell, 13 matchings in all.
    EXPECT_EQ(match_set->held.size(), 7u + 6u);
    EXPECT_TRUE(stitcher.is_trusted_match(stitcher.m_image_layout.grid_image(2, 1), master->m_image_layout.grid_image(2, 1)));
    EXPECT_TRUE(match_set->m_feature_sets.empty());
  }
}

}  // namespace
