// Tests of the closed-form rotation between paired rays: recovery of known
// rotations, noise, and that the result is never a reflection.
#include "velmora-common/RotationAlignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <vw/Math/LinearAlgebra.h>
#include <vw/Math/Quaternion.h>

namespace {

class RotationAlignment : public ::testing::Test {
 protected:
  // A rotation from three angles uniform in [0, 2 pi).
  vw::Matrix3x3 random_rotation() {
    std::uniform_real_distribution<double> angle(0, 6.283185307179586);
    const auto about = [](const vw::Vector3& axis, double a) {
      return vw::math::axis_angle_to_quaternion(axis, a).rotation_matrix();
    };
    return vw::Matrix3x3(about(vw::Vector3(0, 0, 1), angle(m_random)) *
                         about(vw::Vector3(0, 1, 0), angle(m_random)) *
                         about(vw::Vector3(1, 0, 0), angle(m_random)));
  }
  vw::Vector3 random_point() {
    std::uniform_real_distribution<double> coordinate(-1, 1);
    return vw::Vector3(coordinate(m_random), coordinate(m_random), coordinate(m_random));
  }
  std::vector<vw::Vector3> turned(const vw::Matrix3x3& r, const std::vector<vw::Vector3>& points) {
    std::vector<vw::Vector3> result;
    for (const vw::Vector3& p : points) result.emplace_back(r * p);
    return result;
  }
  static void expect_proper_rotation(const vw::Matrix3x3& r) {
    EXPECT_NEAR((r * r.transpose() - vw::math::identity_matrix<3>()).norm(), 0, 1e-12);
    EXPECT_NEAR(vw::det(r), 1.0, 1e-12);
  }

  std::mt19937 m_random{1};
};

}  // namespace

TEST_F(RotationAlignment, OuterProductIsRowTimesColumn) {
  const vw::Matrix3x3 m = outer_product(vw::Vector3(1, 2, 3), vw::Vector3(4, 5, -6));
  EXPECT_EQ(m(0, 0), 4);
  EXPECT_EQ(m(0, 2), -6);
  EXPECT_EQ(m(1, 1), 10);
  EXPECT_EQ(m(2, 0), 12);
  EXPECT_EQ(m(2, 2), -18);
}

TEST_F(RotationAlignment, RecoversRandomRotationsOfPointClouds) {
  for (int set = 0; set < 100; ++set) {
    const vw::Matrix3x3 r0 = random_rotation();
    std::vector<vw::Vector3> points;
    for (int i = 0; i < 100; ++i) points.push_back(random_point());
    vw::Matrix3x3 r;
    rotation_alignment(points, turned(r0, points), r);
    EXPECT_NEAR((r - r0).norm(), 0, 1e-12) << "set " << set;
    expect_proper_rotation(r);
  }
  // Three non-coplanar rays are enough.
  const vw::Matrix3x3 r0 = random_rotation();
  const std::vector<vw::Vector3> three = {vw::Vector3(1, 0, 0), vw::Vector3(0, 1, 0), vw::Vector3(0, 0, 1)};
  vw::Matrix3x3 r;
  rotation_alignment(three, turned(r0, three), r);
  EXPECT_NEAR((r - r0).norm(), 0, 1e-12);
}

// Keypoint rays of two neighbouring pictures: unit rays within a narrow cone
// of view, matched with pixel-sized errors.
TEST_F(RotationAlignment, RecoversTheRotationFromNoisyRays) {
  std::normal_distribution<double> noise(0, 1e-4);
  for (int set = 0; set < 20; ++set) {
    const vw::Matrix3x3 r0 = random_rotation();
    std::vector<vw::Vector3> lhs, rhs;
    for (int i = 0; i < 200; ++i) {
      const vw::Vector3 p = random_point();
      const vw::Vector3 ray = vw::Vector3(0.3 * p.x(), 0.2 * p.y(), 1).normalized();
      lhs.push_back(ray);
      rhs.push_back((r0 * ray + vw::Vector3(noise(m_random), noise(m_random), noise(m_random))).normalized());
    }
    vw::Matrix3x3 r;
    rotation_alignment(lhs, rhs, r);
    expect_proper_rotation(r);
    // Angle of the remaining rotation r0^T r.
    const double angle = std::acos(std::min(1.0, ((r0.transpose() * r).trace() - 1) / 2));
    EXPECT_LT(angle, 1e-4) << "set " << set;
  }
}

// Rays in one plane fit a rotation and its mirror image through that plane
// equally well; only the rotation may come out.
TEST_F(RotationAlignment, PlanarRaysGiveTheRotationNotItsMirrorImage) {
  for (int set = 0; set < 50; ++set) {
    const vw::Matrix3x3 r0 = random_rotation();
    const vw::Matrix3x3 plane = random_rotation();
    std::vector<vw::Vector3> rays;
    for (int i = 0; i < 30; ++i) {
      const vw::Vector3 p = random_point();
      rays.emplace_back(plane * vw::Vector3(p.x(), p.y(), 0));
    }
    vw::Matrix3x3 r;
    rotation_alignment(rays, turned(r0, rays), r);
    expect_proper_rotation(r);
    EXPECT_NEAR((r - r0).norm(), 0, 1e-10) << "set " << set;
  }
}

TEST_F(RotationAlignment, MirroredAndDegenerateSetsStillGiveRotations) {
  std::vector<vw::Vector3> points;
  for (int i = 0; i < 20; ++i) points.push_back(random_point());
  // Best fitted by a reflection: the points mirrored through the x-y plane.
  vw::Matrix3x3 mirror = vw::math::identity_matrix<3>();
  mirror(2, 2) = -1;
  vw::Matrix3x3 r;
  rotation_alignment(points, turned(mirror, points), r);
  expect_proper_rotation(r);
  // ...or by the point reflection.
  rotation_alignment(points, turned(-vw::Matrix3x3(vw::math::identity_matrix<3>()), points), r);
  expect_proper_rotation(r);

  // One pair (rank-one sum): lhs is carried onto rhs's direction.
  const vw::Vector3 from = vw::Vector3(0.2, -0.5, 1).normalized();
  const vw::Vector3 to = vw::Vector3(-0.7, 0.1, 0.4).normalized();
  rotation_alignment({from}, {3.0 * to}, r);
  expect_proper_rotation(r);
  EXPECT_NEAR((r * from - to).norm(), 0, 1e-12);

  // Collinear rays, and none at all.
  rotation_alignment({from, -2.0 * from}, {to, -2.0 * to}, r);
  expect_proper_rotation(r);
  EXPECT_NEAR((r * from - to).norm(), 0, 1e-12);
  rotation_alignment({}, {}, r);
  expect_proper_rotation(r);
}

TEST_F(RotationAlignment, ListsOfDifferentLengthsAreAProgrammingError) {
  vw::Matrix3x3 r;
  EXPECT_EXIT(rotation_alignment({vw::Vector3(1, 0, 0)}, {}, r), ::testing::ExitedWithCode(1),
              "failed assertion `lhs.size\\(\\) == rhs.size\\(\\)'");
}
