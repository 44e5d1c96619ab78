// Levelling of an aligned panorama: level residuals, the upside-down test and
// the whole levelling on synthetic shoots whose true rotations are known.
#include "velmora-common/VelmoraStitcher.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <vw/Core/ProgressCallback.h>

#include "tests/common/support/LogCapture.h"
#include "tests/velmora-common/support/RecordingProgress.h"
#include "tests/velmora-common/support/SyntheticGrid.h"
#include "velmora-common/ErrorStats.h"

namespace {

using velmora_test::rotations;

// A shoot whose pictures sit exactly where the head model puts them.
void make_shoot(VelmoraStitcher& stitcher, int columns, int rows, double pan, double tilt, double equator_row,
                bool row_first = false) {
  velmora_test::SyntheticGrid grid;
  grid.columns = columns;
  grid.rows = rows;
  grid.pan = pan;
  grid.tilt = tilt;
  grid.equator_row = equator_row;
  grid.roll = 0;
  grid.keep_cameras = true;
  velmora_test::make_synthetic_grid(stitcher, grid);
  if (row_first) {
    // The same cells shot along the rows.
    ImageLayout& layout = stitcher.m_image_layout;
    std::stable_sort(layout.m_images.begin(), layout.m_images.end(), [](const auto& a, const auto& b) {
      return a->m_gridloc.y() != b->m_gridloc.y() ? a->m_gridloc.y() < b->m_gridloc.y()
                                                  : a->m_gridloc.x() < b->m_gridloc.x();
    });
    layout.m_row_first = true;
    layout.m_major_size = columns;
    layout.update_layout();
  }
}

vw::Matrix3x3 axis_rotation(const vw::Vector3& axis, double angle) {
  return vw::Matrix3x3(Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix());
}

const vw::Matrix3x3 half_turn_z = axis_rotation(vw::Vector3(0, 0, 1), M_PI);

double height(const VelmoraStitcher::ImagePtr& image) { return image->m_camera_model.center_pixel_to_vector().y(); }

// Largest difference of heights within one grid row.
double worst_row_spread(const VelmoraStitcher& stitcher) {
  const ImageLayout& layout = stitcher.m_image_layout;
  double worst = 0;
  for (int y = 0; y < layout.m_size.y(); ++y)
    for (int x = 1; x < layout.m_size.x(); ++x)
      worst = std::max(worst, std::abs(height(layout.grid_image(x, y)) - height(layout.grid_image(0, y))));
  return worst;
}

double worst_angle_to(const VelmoraStitcher& stitcher, const std::vector<vw::Matrix3x3>& expected) {
  const std::vector<vw::Matrix3x3> now = rotations(stitcher);
  double worst = 0;
  for (std::size_t i = 0; i < now.size(); ++i)
    worst = std::max(worst, velmora_test::rotation_angle_degrees(vw::Matrix3x3(now[i].transpose() * expected[i])));
  return worst;
}

TEST(Levelling, RolledShootComesOutLevelAndUpright) {
  // Six columns over 170 degrees of pan, so that every tilt of the whole
  // panorama shows in the row heights; only a turn about the vertical stays
  // free, and it changes no height.
  for (double roll_degrees : {5.0, -5.0}) {
    SCOPED_TRACE(roll_degrees);
    VelmoraStitcher stitcher;
    make_shoot(stitcher, 6, 3, 0.6, 0.4, 1);
    std::vector<double> truth_heights;
    for (const auto& image : stitcher.m_image_layout.m_images) truth_heights.push_back(height(image));
    // Rolled about the view direction of the panorama's middle.
    const vw::Vector3 middle = stitcher.m_image_layout.grid_image(2, 1)->m_camera_model.center_pixel_to_vector() +
                               stitcher.m_image_layout.grid_image(3, 1)->m_camera_model.center_pixel_to_vector();
    stitcher.rotate_panorama(axis_rotation(middle, roll_degrees * M_PI / 180));
    ASSERT_GT(worst_row_spread(stitcher), 0.1);

    LogCapture log;
    velmora_test::RecordingProgress progress;
    stitcher.level_panorama(progress);
    EXPECT_EQ(progress.values, std::vector<double>{1.0});  // the end of the alignment
    EXPECT_LT(worst_row_spread(stitcher), 1e-6);
    const auto& images = stitcher.m_image_layout.m_images;
    for (std::size_t i = 0; i < images.size(); ++i) EXPECT_NEAR(height(images[i]), truth_heights[i], 1e-6) << i;
    // The camera of the middle row keeps its x axis horizontal.
    EXPECT_NEAR(stitcher.m_image_layout.grid_image(2, 1)->m_camera_model.rotation(1, 0), 0, 1e-6);
    EXPECT_FALSE(stitcher.is_upside_down());
    const std::string text = log.text();
    EXPECT_NE(text.find("Leveling panorama\n  Before leveling:\n"), std::string::npos);
    EXPECT_NE(text.find("Panorama leveled with params "), std::string::npos);
    EXPECT_NE(text.find("  After leveling:\n"), std::string::npos);
    EXPECT_EQ(text.find("Upside-down"), std::string::npos);
  }
}

TEST(Levelling, UpsideDownPanoramaIsFlippedAndUprightOneIsKept) {
  struct Case {
    const char* name;
    int columns, rows;
    double equator_row;
    bool row_first;
  };
  // A grid, a single row (only the pan decides) and a single column (only the
  // heights decide), each level and centred on the horizon.
  for (const Case& c : {Case{"grid", 5, 3, 1, true}, Case{"row", 4, 1, 0, false}, Case{"column", 1, 3, 1, false}}) {
    SCOPED_TRACE(c.name);
    VelmoraStitcher stitcher;
    make_shoot(stitcher, c.columns, c.rows, 0.5, 0.4, c.equator_row, c.row_first);
    const std::vector<vw::Matrix3x3> truth = rotations(stitcher);
    EXPECT_FALSE(stitcher.is_upside_down());

    ErrorVector upright;
    stitcher.compute_level_error(upright, vw::Matrix3x3::Identity());
    stitcher.rotate_panorama(half_turn_z);
    EXPECT_TRUE(stitcher.is_upside_down());
    // The half turn keeps every level residual: only the flip test sees it.
    ErrorVector flipped;
    stitcher.compute_level_error(flipped, vw::Matrix3x3::Identity());
    ASSERT_EQ(flipped.m_residuals.size(), upright.m_residuals.size());
    for (std::size_t i = 0; i < upright.m_residuals.size(); ++i)
      EXPECT_NEAR(flipped.m_residuals[i], upright.m_residuals[i], 1e-12);

    {
      LogCapture log;
      stitcher.level_panorama(vw::ProgressCallback::dummy_instance());
      EXPECT_NE(log.text().find("Upside-down, flipping\n  After flipping:\n"), std::string::npos);
    }
    EXPECT_LT(worst_angle_to(stitcher, truth), 1e-4);
    EXPECT_FALSE(stitcher.is_upside_down());

    // Already level and upright: nothing to improve, nothing turns.
    stitcher.level_panorama(vw::ProgressCallback::dummy_instance());
    EXPECT_LT(worst_angle_to(stitcher, truth), 1e-4);
  }
}

TEST(Levelling, SlopesOfTheUpsideDownTest) {
  VelmoraStitcher stitcher;
  make_shoot(stitcher, 3, 3, 0.3, 0.2, 1);
  LogCapture log;
  stitcher.is_upside_down();
  // Heights grow by sin(0.2) a row near the middle column; the pan turns by
  // 0.3 radian between columns (cross product of the centres of one row).
  double vx = 0, vy = 0;
  const std::string text = log.text();
  ASSERT_EQ(std::sscanf(text.c_str() + text.find("is_upside_down: "), "is_upside_down: vx_slope=%lf vy_slope=%lf",
                        &vx, &vy),
            2);
  EXPECT_GT(vy, 0.9 * std::sin(0.2));
  EXPECT_LT(vy, std::sin(0.2) + 1e-9);
  EXPECT_GT(vx, 0.9 * std::sin(0.3));
  EXPECT_LT(vx, std::sin(0.3) + 1e-9);
}

TEST(Levelling, LevelResidualsOfGridsAndColumns) {
  // All centres below the horizon plane (world y down): the last residual is
  // the height of the nearest one, weighted 0.01 per picture.
  VelmoraStitcher grid;
  make_shoot(grid, 3, 2, 0.5, 0.4, -1);
  ErrorVector residuals;
  grid.compute_level_error(residuals, vw::Matrix3x3::Identity());
  ASSERT_EQ(residuals.m_residuals.size(), 3u * 2u + 1u);
  double lowest = 1;
  for (const auto& image : grid.m_image_layout.m_images) lowest = std::min(lowest, height(image));
  EXPECT_GT(lowest, 0.3);
  EXPECT_NEAR(residuals.m_residuals.back(), std::sqrt(0.01 * 6) * lowest, 1e-12);
  // Centres of one row share their height: the row residuals vanish.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(residuals.m_residuals[i], 0, 1e-12);

  // A trial rotation is applied on the left, without changing the cameras:
  // turned about the middle column's optical axis, the rows tilt.
  const std::vector<vw::Matrix3x3> before = rotations(grid);
  ErrorVector tilted;
  grid.compute_level_error(tilted, axis_rotation(grid.m_image_layout.grid_image(1, 0)->m_camera_model.rotation.col(2), 0.1));
  EXPECT_GT(std::abs(tilted.m_residuals[0]), 0.01);
  EXPECT_EQ(rotations(grid), before);

  // A single column: top minus bottom in x and z, and the sum of their heights.
  VelmoraStitcher column;
  make_shoot(column, 1, 4, 0.5, 0.3, 1);
  ErrorVector three;
  column.compute_level_error(three, vw::Matrix3x3::Identity());
  ASSERT_EQ(three.m_residuals.size(), 3u);
  const vw::Vector3 top = column.m_image_layout.grid_image(0, 0)->m_camera_model.center_pixel_to_vector();
  const vw::Vector3 bottom = column.m_image_layout.grid_image(0, 3)->m_camera_model.center_pixel_to_vector();
  EXPECT_NEAR(three.m_residuals[0], top.x() - bottom.x(), 1e-12);
  EXPECT_NEAR(three.m_residuals[1], top.z() - bottom.z(), 1e-12);
  EXPECT_NEAR(three.m_residuals[2], top.y() + bottom.y(), 1e-12);
  EXPECT_GT(std::abs(three.m_residuals[2]), 0.1);  // rows 0..3 about row 1: not centred

  // Levelled, the column stands upright, its ends symmetric about the horizon.
  column.level_panorama(vw::ProgressCallback::dummy_instance());
  ErrorVector after;
  column.compute_level_error(after, vw::Matrix3x3::Identity());
  for (double r : after.m_residuals) EXPECT_NEAR(r, 0, 1e-6);
  EXPECT_FALSE(column.is_upside_down());
}

TEST(Levelling, OneByOnePanoramaIsLeftAlone) {
  VelmoraStitcher stitcher;
  make_shoot(stitcher, 1, 1, 0.5, 0.4, 0.7);
  const std::vector<vw::Matrix3x3> before = rotations(stitcher);
  LogCapture log;
  velmora_test::RecordingProgress progress;
  stitcher.level_panorama(progress);
  EXPECT_EQ(rotations(stitcher), before);
  EXPECT_EQ(progress.values, std::vector<double>{1.0});
  EXPECT_NE(log.text().find("Leveling panorama\n  Before leveling:\n1x1 panorama, skipping level step\n"),
            std::string::npos);
}

TEST(Levelling, RotatePanoramaTurnsEveryPictureOnTheLeft) {
  VelmoraStitcher stitcher;
  make_shoot(stitcher, 2, 2, 0.5, 0.4, 0.5);
  const std::vector<vw::Matrix3x3> before = rotations(stitcher);
  const vw::Matrix3x3 m = axis_rotation(vw::Vector3(1, 2, 3), 0.7);
  stitcher.rotate_panorama(m);
  const std::vector<vw::Matrix3x3> after = rotations(stitcher);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_LT((after[i] - m * before[i]).norm(), 1e-15);
}

}  // namespace
