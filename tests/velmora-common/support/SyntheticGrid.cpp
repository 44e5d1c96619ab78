/*
 * Builds a stitcher for alignment tests whose answer is known. make_synthetic_grid gives each
 * picture its true head-model camera and records that rotation, then projects a lattice of each
 * picture's pixels into its right and lower neighbours to make matches. Matches must be made while
 * the cameras still hold the truth, so reset_cameras runs only after them. rotations and
 * max_rotation_error_degrees then compare a solver's result with the recorded truth, up to one
 * global rotation.
 */
#include "tests/velmora-common/support/SyntheticGrid.h"

#include <algorithm>
#include <cmath>

#include <Eigen/SVD>

#include "libupload/Utils.h"
#include "velmora-common/MatchedPoint.h"
#include "velmora-common/VelmoraImageMatchSet.h"

namespace velmora_test {

int add_synthetic_matches(VelmoraStitcher& stitcher, VelmoraStitcher::ImagePtr const& a,
                          VelmoraStitcher::ImagePtr const& b, int match_step) {
  ImageMatchSet::MatchList matches;
  vw::Vector2i const size = a->m_camera_model.pixel_size;
  // The lattice starts half a step in, so it is centred. With an 800 x 600 picture and a step of
  // 80, x runs 40, 120 … 760 and y runs 40 … 560, giving at most 10 x 8 = 80 samples.
  for (int y = match_step / 2; y < size.y(); y += match_step)
    for (int x = match_step / 2; x < size.x(); x += match_step) {
      vw::Vector3 const ray = a->m_camera_model.pixel_to_vector(vw::Vector2(x, y));
      // Rays that b cannot see are dropped, so pairs that overlap little yield fewer matches, and
      // pairs that do not overlap yield none.
      if (!b->m_camera_model.direction_visible(ray)) continue;
      MatchedPoint match;
      match.point1 = vw::Vector2(x, y);
      match.point2 = b->m_camera_model.point_to_pixel(ray);
      matches.push_back(match);
    }
  stitcher.m_match_set->add_matches(a, b, matches);
  return int(matches.size());
}

std::vector<vw::Matrix3x3> make_synthetic_grid(VelmoraStitcher& stitcher, SyntheticGrid const& grid) {
  VelmoraModel head;
  head.pan_increment = grid.pan;
  head.tilt_increment = grid.tilt;
  head.equator_row = grid.equator_row;
  head.camera_roll = grid.roll;

  ImageLayout& layout = stitcher.m_image_layout;
  layout.m_images.clear();
  // Pictures are pushed with y as the inner loop, which is column-first order with rows as the
  // major size. Picture (x, y) therefore sits at list index x * rows + y, the same order as truth.
  layout.m_row_first = false;
  layout.m_major_size = grid.rows;
  std::vector<vw::Matrix3x3> truth;
  for (int x = 0; x < grid.columns; ++x)
    for (int y = 0; y < grid.rows; ++y) {
      auto image = std::make_shared<VelmoraStitcherImage>(velmora::string_printf("X%dY%d.jpg", x, y));
      RotatedSimpleCameraModel& camera = image->m_camera_model;
      camera.pixel_size = grid.size;
      camera.center_pixel = vw::Vector2(grid.size.x() / 2.0, grid.size.y() / 2.0);
      camera.fl_in_pixels = grid.focal;
      camera.k1 = grid.k1;
      camera.rotation = head.compute_orientation(vw::Vector2i(x, y));
      truth.push_back(camera.rotation);
      layout.m_images.push_back(image);
    }
  // grid_image is used only after the layout has been updated from the new list.
  layout.update_layout();

  for (int y = 0; y < grid.rows; ++y)
    for (int x = 0; x < grid.columns; ++x) {
      if (x + 1 < grid.columns)
        add_synthetic_matches(stitcher, layout.grid_image(x, y), layout.grid_image(x + 1, y), grid.match_step);
      if (y + 1 < grid.rows)
        add_synthetic_matches(stitcher, layout.grid_image(x, y), layout.grid_image(x, y + 1), grid.match_step);
    }

  if (!grid.keep_cameras) reset_cameras(stitcher);
  return truth;
}

void reset_cameras(VelmoraStitcher& stitcher) {
  for (auto const& image : stitcher.m_image_layout.m_images) {
    image->m_camera_model.fl_in_pixels = 1;
    image->m_camera_model.k1 = 0;
    image->m_camera_model.rotation = vw::Matrix3x3();
  }
}

std::vector<vw::Matrix3x3> rotations(VelmoraStitcher const& stitcher) {
  std::vector<vw::Matrix3x3> result;
  for (auto const& image : stitcher.m_image_layout.m_images) result.push_back(image->m_camera_model.rotation);
  return result;
}

double rotation_angle_degrees(vw::Matrix3x3 const& r) {
  // For a rotation by angle θ, trace = 1 + 2 cos θ. The clamp stops rounding from pushing acos out
  // of its domain. For the identity, trace 3 gives c = 1 and 0 degrees.
  double const c = std::clamp((r.trace() - 1) / 2, -1.0, 1.0);
  return std::acos(c) * 180 / M_PI;
}

double max_rotation_error_degrees(std::vector<vw::Matrix3x3> const& truth,
                                  std::vector<vw::Matrix3x3> const& estimate, vw::Matrix3x3* global) {
  // G maximising sum trace(truth_i^T G estimate_i): the rotation nearest to
  // sum truth_i estimate_i^T.
  Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
  // estimate must hold at least as many entries as truth.
  for (std::size_t i = 0; i < truth.size(); ++i) sum += truth[i] * estimate[i].transpose();
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(sum, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
  // If U V^T is a reflection, the last singular direction is flipped, so g always has determinant
  // +1.
  d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
  vw::Matrix3x3 const g(svd.matrixU() * d * svd.matrixV().transpose());
  if (global) *global = g;
  double worst = 0;
  for (std::size_t i = 0; i < truth.size(); ++i)
    worst = std::max(worst, rotation_angle_degrees(vw::Matrix3x3(truth[i].transpose() * g * estimate[i])));
  return worst;
}

}  // namespace velmora_test
