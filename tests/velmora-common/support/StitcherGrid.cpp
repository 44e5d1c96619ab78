// A stitcher grid for tests.
#include "tests/velmora-common/support/StitcherGrid.h"

#include <cmath>
#include <memory>
#include <string>

#include "velmora-common/VelmoraStitcher.h"

namespace velmora_test {

// Right-handed rotation about x; at a = π/2 the y axis (0, 1, 0) maps to (0, 0, 1).
vw::Matrix3x3 rotation_x(double a) {
  vw::Matrix3x3 r = vw::math::identity_matrix<3>();
  r(1, 1) = r(2, 2) = std::cos(a);
  r(1, 2) = -std::sin(a);
  r(2, 1) = std::sin(a);
  return r;
}

// Rotation about y; at a = π/2 the z axis maps to (1, 0, 0), from the third column (sin a, 0, cos
// a).
vw::Matrix3x3 rotation_y(double a) {
  vw::Matrix3x3 r = vw::math::identity_matrix<3>();
  r(0, 0) = r(2, 2) = std::cos(a);
  r(0, 2) = std::sin(a);
  r(2, 0) = -std::sin(a);
  return r;
}

// Rotation about z; at a = π/2 the x axis maps to (0, 1, 0).
vw::Matrix3x3 rotation_z(double a) {
  vw::Matrix3x3 r = vw::math::identity_matrix<3>();
  r(0, 0) = r(1, 1) = std::cos(a);
  r(0, 1) = -std::sin(a);
  r(1, 0) = std::sin(a);
  return r;
}

// Clears the layout, sets rows as the major size in column-first order, inserts columns × rows
// pictures with list indices 0 onward, and then lays them out once.
void make_stitcher_grid(VelmoraStitcher& stitcher, int columns, int rows, const RotatedSimpleCameraModel& camera) {
  ImageLayout& layout = stitcher.m_image_layout;
  layout.m_images.clear();
  layout.m_major_size = rows;
  layout.m_row_first = false;
  for (int i = 0; i < columns * rows; ++i) {
    auto image = std::make_shared<VelmoraStitcherImage>("IMG_" + std::to_string(i) + ".jpg");
    image->m_camera_model = camera;
    layout.insert_image(i, image);
  }
  layout.update_layout();
}

// Walks u from 10 while below 800 and v from 10 while below 600, so spacing must be positive; it
// maps each ray from ca into cb and skips points cb cannot see.
std::vector<MatchedPoint> exact_lattice_matches(const RotatedSimpleCameraModel& ca, const RotatedSimpleCameraModel& cb,
                                                double spacing) {
  std::vector<MatchedPoint> matches;
  for (double u = 10; u < 800; u += spacing)
    for (double v = 10; v < 600; v += spacing) {
      const vw::Vector3 ray = ca.pixel_to_vector(vw::Vector2(u, v));
      if (!cb.direction_visible(ray)) continue;
      MatchedPoint m;
      m.point1 = vw::Vector2(u, v);
      m.point2 = cb.point_to_pixel(ray);
      matches.push_back(m);
    }
  return matches;
}

}  // namespace velmora_test
