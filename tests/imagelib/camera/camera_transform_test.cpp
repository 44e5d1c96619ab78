#include <vw/Camera/CameraTransform.h>
#include <vw/Core/Exception.h>
#include <vw/Math/Quaternion.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using vw::BBox2i;
using vw::Vector2;
using vw::Vector2i;
using vw::Vector3;

// A pinhole camera at the origin turned by a rotation (camera to world).
class Pinhole : public vw::camera::CameraModel {
public:
  Pinhole(double focal, Vector2 center, vw::Matrix3x3 rotation)
      : m_focal(focal), m_center(center), m_rotation(rotation) {}
  Vector2 point_to_pixel(const Vector3& point) const override {
    const Vector3 c = m_rotation.transpose() * point;
    return Vector2(m_focal * c.x() / c.z(), m_focal * c.y() / c.z()) + m_center;
  }
  Vector3 pixel_to_vector(const Vector2& pixel) const override {
    const Vector2 d = pixel - m_center;
    return Vector3(m_rotation * Vector3(d.x(), d.y(), m_focal)).normalized();
  }
  Vector3 camera_center(const Vector2&) const override { return Vector3(); }
  std::string type() const override { return "Pinhole"; }

private:
  double m_focal;
  Vector2 m_center;
  vw::Matrix3x3 m_rotation;
};

// A continuous map whose extremes lie inside the edges, not at the corners:
// the middle of each horizontal edge bulges down.
class Bulge : public vw::Transform {
public:
  explicit Bulge(int kind) : m_kind(kind) {}
  Vector2 forward(const Vector2& p) const override {
    return Vector2(p.x(), p.y() + 0.01 * p.x() * (100 - p.x()));
  }
  Vector2 reverse(const Vector2& p) const override {
    return Vector2(p.x(), p.y() - 0.01 * p.x() * (100 - p.x()));
  }
  int forward_type() const override { return m_kind; }
  int reverse_type() const override { return m_kind; }

private:
  int m_kind;
};

BBox2i box(int x0, int y0, int x1, int y1) { return BBox2i(Vector2i(x0, y0), Vector2i(x1, y1)); }

TEST(CameraTransform, ForwardBboxMapsThePixelsItsKindSelects) {
  // Box of pixels 0..100 x 0..10; the bulge peaks (+25) at x = 50.
  const BBox2i in = box(0, 0, 101, 11);
  struct Case {
    int kind;
    BBox2i forward, reverse;
  };
  const Case cases[] = {
      // the corners alone miss the bulge
      {vw::Transform::CornerPoints, box(0, 0, 101, 11), box(0, 0, 101, 11)},
      // y reaches 10 + 25 forward, 0 - 25 in reverse
      {vw::Transform::EdgePixels, box(0, 0, 101, 36), box(0, -25, 101, 11)},
      {vw::Transform::AllPixels, box(0, 0, 101, 36), box(0, -25, 101, 11)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bulge(c.kind).forward_bbox(in), c.forward) << "kind " << c.kind;
    EXPECT_EQ(Bulge(c.kind).reverse_bbox(in), c.reverse) << "kind " << c.kind;
  }
  EXPECT_TRUE(Bulge(vw::Transform::EdgePixels).forward_bbox(BBox2i()).empty());
}

TEST(CameraTransform, MapsPixelsBetweenCamerasThroughTheirSharedCentre) {
  const double angle = 0.2;  // the second camera is turned about y
  const vw::Matrix3x3 turn =
      vw::math::axis_angle_to_quaternion(Vector3(0, 1, 0), angle).rotation_matrix();
  auto a = std::make_shared<Pinhole>(1000, Vector2(320, 240), vw::math::identity_matrix<3>());
  auto b = std::make_shared<Pinhole>(500, Vector2(100, 50), turn);
  const vw::camera::SmartPtrCameraTransform t(a, b);

  // a's centre ray is 0.2 rad to the left of b's axis (about y, toward -x).
  const Vector2 centre = t.forward(Vector2(320, 240));
  EXPECT_NEAR(centre.x(), 100 - 500 * std::tan(angle), 1e-9);
  EXPECT_NEAR(centre.y(), 50, 1e-9);
  for (const Vector2& p : {Vector2(0, 0), Vector2(639, 17), Vector2(-40.5, 600)}) {
    const Vector2 back = t.reverse(t.forward(p));
    EXPECT_NEAR(back.x(), p.x(), 1e-8);
    EXPECT_NEAR(back.y(), p.y(), 1e-8);
  }
  EXPECT_EQ(t.forward_type(), vw::Transform::CornerPoints);
  EXPECT_EQ(t.src_camera(), a);
  EXPECT_THROW(vw::camera::SmartPtrCameraTransform(a, nullptr), vw::NullPtrErr);
  EXPECT_THROW(a->camera_pose(), vw::NoImplErr);
}

TEST(CameraTransform, UnseenPixelsAreLeftOutOfTheBox) {
  // A camera whose left half maps nowhere (non-finite pixels).
  class HalfBlind : public vw::Transform {
  public:
    Vector2 forward(const Vector2& p) const override {
      if (p.x() < 5) return Vector2(std::numeric_limits<double>::quiet_NaN(), 0);
      return p * 2.0;
    }
    Vector2 reverse(const Vector2& p) const override { return p / 2.0; }
    int forward_type() const override { return EdgePixels; }
  };
  EXPECT_EQ(HalfBlind().forward_bbox(box(0, 0, 10, 10)), box(10, 0, 19, 19));
  EXPECT_TRUE(HalfBlind().forward_bbox(box(0, 0, 4, 10)).empty());
}

}  // namespace
