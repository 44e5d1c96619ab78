// Head-model fit on synthetic shoots with known pan and tilt steps, equator
// row and roll: recovery in both shooting orders, the pan cap, the case
// without trusted pairs, progress and cancel.
#include "velmora-common/VelmoraStitcher.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vw/Core/Exception.h>
#include <vw/Core/ProgressCallback.h>

#include "tests/common/support/LogCapture.h"
#include "tests/velmora-common/support/RecordingProgress.h"
#include "tests/velmora-common/support/SyntheticGrid.h"
#include "velmora-common/VelmoraImageMatchSet.h"

namespace {

constexpr double degree = M_PI / 180;

using velmora_test::RecordingProgress;

// The synthetic grid with the true intrinsics left on the cameras (the
// intrinsics fit has run) and the head model and rotations scrambled; when
// row_first, the same cells in the order of a head that shoots along rows.
// Returns the true rotations in list order.
std::vector<vw::Matrix3x3> make_shoot(VelmoraStitcher& stitcher, const velmora_test::SyntheticGrid& grid,
                                      bool row_first) {
  velmora_test::SyntheticGrid kept = grid;
  kept.keep_cameras = true;
  std::vector<vw::Matrix3x3> truth = velmora_test::make_synthetic_grid(stitcher, kept);
  if (row_first) {
    ImageLayout& layout = stitcher.m_image_layout;
    std::vector<VelmoraStitcher::ImagePtr> by_rows;
    for (int y = 0; y < grid.rows; ++y)
      for (int x = 0; x < grid.columns; ++x) by_rows.push_back(layout.grid_image(x, y));
    layout.m_images = by_rows;
    layout.m_row_first = true;
    layout.m_major_size = grid.columns;
    layout.update_layout();
    EXPECT_EQ(layout.image(1)->m_gridloc, vw::Vector2i(1, 0));
    truth = velmora_test::rotations(stitcher);
  }
  for (const auto& image : stitcher.m_image_layout.m_images) image->m_camera_model.rotation = vw::Matrix3x3();
  stitcher.m_velmora_model.pan_increment = 1;
  stitcher.m_velmora_model.tilt_increment = 1;
  stitcher.m_velmora_model.equator_row = 0;
  stitcher.m_velmora_model.camera_roll = 0;
  return truth;
}

TEST(HeadModelFit, RecoversStepsEquatorAndRollInBothShootingOrders) {
  struct Case {
    int columns, rows;
    double pan, tilt, equator_row, roll;
    bool row_first;
  };
  // The start point is 0.75 of the field of view (0.72 and 0.55 radian).
  for (const Case& c : {Case{5, 3, 0.50, 0.40, 1.0, 0.02, false}, Case{5, 3, 0.50, 0.40, 1.0, 0.02, true},
                        Case{4, 3, 0.55, 0.35, 1.4, -0.03, true}, Case{3, 4, 0.45, 0.42, 0.8, 0.01, false}}) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows << (c.row_first ? " along rows" : " down columns"));
    velmora_test::SyntheticGrid grid;
    grid.columns = c.columns;
    grid.rows = c.rows;
    grid.pan = c.pan;
    grid.tilt = c.tilt;
    grid.equator_row = c.equator_row;
    grid.roll = c.roll;
    VelmoraStitcher stitcher;
    const std::vector<vw::Matrix3x3> truth = make_shoot(stitcher, grid, c.row_first);

    LogCapture log;
    stitcher.find_velmora_model(vw::ProgressCallback::dummy_instance());
    const VelmoraModel& model = stitcher.m_velmora_model;
    EXPECT_NEAR(model.pan_increment, c.pan, 0.01 * degree);
    EXPECT_NEAR(model.tilt_increment, c.tilt, 0.01 * degree);
    EXPECT_NEAR(model.equator_row, c.equator_row, 0.001);
    EXPECT_NEAR(model.camera_roll, c.roll, 0.01 * degree);
    EXPECT_LT(velmora_test::max_rotation_error_degrees(truth, velmora_test::rotations(stitcher)), 0.01);

    // Every picture sits at the logged model's rotation for its cell.
    VelmoraModel copy = model;
    for (const auto& image : stitcher.m_image_layout.m_images)
      EXPECT_EQ(image->m_camera_model.rotation, copy.compute_orientation(image->m_gridloc));
    const std::string text = log.text();
    EXPECT_NE(text.find("\n*** Finding Velmora model\n"), std::string::npos);
    EXPECT_NE(text.find("Velmora model found: " + copy.description()), std::string::npos);
    const std::size_t global = text.find("Global error is ");
    ASSERT_NE(global, std::string::npos);
    EXPECT_LT(std::stod(text.substr(global + 16)), 0.05);
    EXPECT_NE(text.find(" pixels RMS\n", global), std::string::npos);
  }
}

TEST(HeadModelFit, WithoutTrustedPairsOnlyThePanMovesAndNeverPastTheCap) {
  struct Case {
    int columns;
    double focal;
  };
  // 1200 x 800 pictures; the cap is 2 pi / (columns - 1). Focal 1000: the
  // start pan 0.75 * 1.08 lies within every cap. Focal 150: the start pan 2.1
  // lies beyond five columns' cap (pi / 2), and every point beyond it scores
  // worse than the cap. Three columns at focal 100 (end pan 2.16) and four at
  // focal 300 (end pan 1.71) end between 2 pi / columns and the cap: a cap
  // one column short would stop them early.
  for (const Case& c : {Case{2, 1000}, Case{5, 1000}, Case{5, 150}, Case{3, 100}, Case{4, 300}}) {
    SCOPED_TRACE(testing::Message() << c.columns << " columns, focal " << c.focal);
    velmora_test::SyntheticGrid grid;
    grid.columns = c.columns;
    grid.rows = 1;
    grid.size = vw::Vector2i(1200, 800);
    grid.focal = c.focal;
    VelmoraStitcher stitcher;
    make_shoot(stitcher, grid, false);
    stitcher.m_match_set->clear();

    LogCapture log;
    stitcher.find_velmora_model(vw::ProgressCallback::dummy_instance());
    const VelmoraModel& model = stitcher.m_velmora_model;
    const double hfov = 2 * std::atan2(600, c.focal), vfov = 2 * std::atan2(400, c.focal);
    const double cap = 2 * M_PI / std::max(1, c.columns - 1);
    if (c.columns > 2 && c.focal <= 300) {
      EXPECT_GT(0.75 * hfov + 3 * degree, 2 * M_PI / c.columns);
    }
    if (0.75 * hfov + 3 * degree <= cap) {
      // A constant objective: each run ends on its second vertex, one pan
      // step above its start; the other parameters keep their start values.
      EXPECT_NEAR(model.pan_increment, 0.75 * hfov + 3 * degree, 1e-12);
      EXPECT_NEAR(model.tilt_increment, 0.75 * vfov, 1e-12);
      EXPECT_EQ(model.equator_row, 0);  // one row: (rows - 1) / 2
      EXPECT_EQ(model.camera_roll, 0);
    } else {
      // Beyond the cap only the penalty counts: the simplex leaves that
      // region, and the model never takes more than the cap.
      EXPECT_LE(model.pan_increment, cap);
    }
    EXPECT_NE(log.text().find("Global error is 0 pixels RMS\n"), std::string::npos);
  }
}

// The fits of one alignment between which only rotations move: the second
// takes the first one's minimum, and ends exactly where a search would; a
// changed lens or match is searched again.
TEST(HeadModelFit, UnchangedInputsReuseTheLastMinimumChangedOnesAreSearchedAgain) {
  velmora_test::SyntheticGrid grid;
  grid.columns = 4;
  grid.rows = 3;
  grid.pan = 0.5;
  grid.tilt = 0.4;
  grid.equator_row = 1.2;
  grid.roll = 0.02;
  auto fields = [](const VelmoraModel& m) {
    return std::vector<double>{m.pan_increment, m.tilt_increment, m.equator_row, m.camera_roll};
  };
  auto rotations_of = [](VelmoraStitcher& s) { return velmora_test::rotations(s); };

  VelmoraStitcher stitcher;
  make_shoot(stitcher, grid, false);
  {
    LogCapture log;
    stitcher.find_velmora_model(vw::ProgressCallback::dummy_instance());
    EXPECT_EQ(log.text().find("its minimum holds"), std::string::npos);
  }
  const std::vector<double> first = fields(stitcher.m_velmora_model);
  const std::vector<vw::Matrix3x3> placed = rotations_of(stitcher);

  // What a refinement pass leaves: other rotations, the fitted fields moved.
  for (const auto& image : stitcher.m_image_layout.m_images) image->m_camera_model.rotation = vw::Matrix3x3();
  stitcher.m_velmora_model.pan_increment += 0.01;
  stitcher.m_velmora_model.camera_roll = 0.3;
  {
    LogCapture log;
    stitcher.find_velmora_model(vw::ProgressCallback::dummy_instance());
    EXPECT_NE(log.text().find("The inputs are those of the last fit: its minimum holds\n"), std::string::npos);
  }
  EXPECT_EQ(fields(stitcher.m_velmora_model), first);
  EXPECT_EQ(rotations_of(stitcher), placed);

  // A changed input, in this stitcher and in a fresh one: the same search.
  // (The lens's distortion, as the focal length also moves the start point.)
  enum Change { Lens, Match };
  for (Change change : {Lens, Match}) {
    SCOPED_TRACE(change == Lens ? "distortion" : "one match");
    VelmoraStitcher fresh;
    make_shoot(fresh, grid, false);
    for (VelmoraStitcher* s : {&stitcher, &fresh}) {
      if (change == Lens) {
        for (const auto& image : s->m_image_layout.m_images) image->m_camera_model.k1 += 0.02;
      } else {
        const auto pair = std::make_pair(s->m_image_layout.grid_image(0, 0), s->m_image_layout.grid_image(1, 0));
        const ImageMatchSet::MatchListPtr matches = s->m_match_set->find_matches(pair.first, pair.second);
        ASSERT_TRUE(matches && !matches->empty());
        matches->front().point2 += vw::Vector2(3, -2);
      }
    }
    if (change == Match) {
      // The fresh stitcher has not seen the lens change yet.
      for (const auto& image : fresh.m_image_layout.m_images) image->m_camera_model.k1 += 0.02;
    }
    LogCapture log;
    stitcher.find_velmora_model(vw::ProgressCallback::dummy_instance());
    EXPECT_EQ(log.text().find("its minimum holds"), std::string::npos);
    fresh.find_velmora_model(vw::ProgressCallback::dummy_instance());
    EXPECT_EQ(fields(stitcher.m_velmora_model), fields(fresh.m_velmora_model));
    EXPECT_EQ(rotations_of(stitcher), rotations_of(fresh));
  }
}

TEST(HeadModelFit, ProgressAndCancel) {
  velmora_test::SyntheticGrid grid;
  grid.columns = 3;
  grid.rows = 2;
  VelmoraStitcher stitcher;
  make_shoot(stitcher, grid, false);
  LogCapture log;
  RecordingProgress progress;
  stitcher.find_velmora_model(progress);
  // The last 1 is the callback's own, from the report that the fit is done.
  EXPECT_EQ(progress.values, (std::vector<double>{0, 0.5, 1, 1}));

  // A cancel raised at the report 0.5 ends the fit there.
  for (int abort_at : {1, 2}) {
    RecordingProgress cancel(abort_at);
    EXPECT_THROW(stitcher.find_velmora_model(cancel), vw::Aborted);
    EXPECT_EQ(cancel.values.size(), std::size_t(abort_at));
  }
}

}  // namespace
