/*
 * Builds a synthetic robotic-head shoot with known truth. make_shoot lays out blank pictures in
 * the requested shooting order, stores the true head model in the stitcher and gives each picture
 * the rotation that model computes for its grid cell. add_exact_matches projects a lattice through
 * the cameras as they stand, for every pair from neighbour_pairs. It should therefore run while
 * the true rotations are in place. rotations and set_rotations save and restore the cameras, for
 * example around a solver run.
 */
#include "SyntheticShoot.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <Eigen/Geometry>

#include "velmora-common/MatchedPoint.h"
#include "velmora-common/VelmoraImageMatchSet.h"

namespace velmora_test {

void make_shoot(VelmoraStitcher& stitcher, const ShootSize& size, const HeadTruth& truth) {
  ImageLayout& layout = stitcher.m_image_layout;
  layout.m_images.clear();
  layout.m_row_first = size.row_first;
  // The major size counts columns when shooting row-first and rows when shooting column-first.
  layout.m_major_size = size.row_first ? size.columns : size.rows;
  for (int i = 0; i < size.columns * size.rows; ++i) {
    auto image = std::make_shared<VelmoraStitcherImage>("shoot" + std::to_string(i) + ".jpg");
    RotatedSimpleCameraModel& camera = image->m_camera_model;
    camera.pixel_size = vw::Vector2i(size.width, size.height);
    camera.center_pixel = vw::Vector2(size.width / 2.0, size.height / 2.0);
    camera.fl_in_pixels = size.focal;
    layout.m_images.push_back(image);
  }
  layout.update_layout();
  VelmoraModel& model = stitcher.m_velmora_model;
  model.pan_increment = truth.pan;
  model.tilt_increment = truth.tilt;
  model.equator_row = truth.equator_row;
  model.camera_roll = truth.roll;
  for (const auto& image : layout.m_images)
    image->m_camera_model.rotation = model.compute_orientation(image->m_gridloc);
}

std::vector<vw::Matrix3x3> rotations(const VelmoraStitcher& stitcher) {
  std::vector<vw::Matrix3x3> out;
  for (const auto& image : stitcher.m_image_layout.m_images) out.push_back(image->m_camera_model.rotation);
  return out;
}

void set_rotations(VelmoraStitcher& stitcher, const std::vector<vw::Matrix3x3>& rotations) {
  const auto& images = stitcher.m_image_layout.m_images;
  // at() throws if rotations is shorter than the picture list; extra entries are ignored.
  for (std::size_t i = 0; i < images.size(); ++i) images[i]->m_camera_model.rotation = rotations.at(i);
}

std::vector<VelmoraStitcher::ImagePair> neighbour_pairs(const VelmoraStitcher& stitcher) {
  const ImageLayout& layout = stitcher.m_image_layout;
  std::vector<VelmoraStitcher::ImagePair> pairs;
  for (int y = 0; y < layout.m_size.y(); ++y)
    for (int x = 0; x < layout.m_size.x(); ++x) {
      // For a 4 x 3 grid this gives 3 x 3 horizontal and 4 x 2 vertical pairs, 17 in all.
      if (x + 1 < layout.m_size.x()) pairs.emplace_back(layout.grid_image(x, y), layout.grid_image(x + 1, y));
      if (y + 1 < layout.m_size.y()) pairs.emplace_back(layout.grid_image(x, y), layout.grid_image(x, y + 1));
    }
  return pairs;
}

int add_exact_matches(VelmoraStitcher& stitcher, int per_side) {
  // -1 is kept only when there are no pairs, as with a single picture.
  int fewest = -1;
  for (const auto& [a, b] : neighbour_pairs(stitcher)) {
    const RotatedSimpleCameraModel &ca = a->m_camera_model, &cb = b->m_camera_model;
    std::vector<MatchedPoint> matches;
    for (int i = 0; i < per_side; ++i)
      for (int j = 0; j < per_side; ++j) {
        MatchedPoint m;
        // Points sit at the centres of a per_side x per_side lattice. With width 1200 and 12 per
        // side, x runs 50, 150 … 1150.
        m.point1 = vw::Vector2((i + 0.5) * ca.pixel_size.x() / per_side, (j + 0.5) * ca.pixel_size.y() / per_side);
        const vw::Vector3 ray = ca.pixel_to_vector(m.point1);
        if (!cb.direction_visible(ray)) continue;
        m.point2 = cb.point_to_pixel(ray);
        matches.push_back(m);
      }
    stitcher.m_match_set->add_matches(a, b, matches);
    fewest = fewest < 0 ? int(matches.size()) : std::min(fewest, int(matches.size()));
  }
  return fewest;
}

vw::Matrix3x3 axis_rotation(const vw::Vector3& axis, double angle) {
  // The axis is normalised first, so its length does not matter.
  return vw::Matrix3x3(Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix());
}

double rotation_angle_between(const vw::Matrix3x3& a, const vw::Matrix3x3& b) {
  // The result is the angle of a^T b, between 0 and π.
  return Eigen::AngleAxisd(Eigen::Matrix3d(a.transpose() * b)).angle();
}

}  // namespace velmora_test
