// Pinhole camera with one radial distortion term, and its rotated form.
#include "velmora-common/SimpleCameraModel.h"

#include <cmath>

#include <vw/Core/Log.h>

#include "libupload/Utils.h"

namespace {

// The ideal radius as a multiple of the real one: g with g + x g^3 = 1, where
// x = k1 r^2 / f^2 is the distortion at the real radius r. The branch taken
// is the one through g = 1 at x = 0 (the monotone part of the distortion).
// With s = sqrt(3 |x|):
//   x > 0: g = (2 / s) sinh(asinh(1.5 s) / 3)   (the only real root);
//   x < 0: g = (2 / s) sin(asin(1.5 s) / 3)     (the smallest positive root).
// Both follow from sinh(3a) = 3 sinh a + 4 sinh^3 a and
// sin(3a) = 3 sin a - 4 sin^3 a. Unlike Cardano's sum of two cube roots, whose
// terms nearly cancel for small k1, they keep full relative precision.
// Beyond the fold (x < -4/27, where 1.5 s > 1) the fold's ideal radius,
// 1.5 times the fold's real radius, is returned: g = 1 / sqrt(3 |x|).
double ideal_radius_factor(double x) {
  constexpr double fold = -4.0 / 27.0;
  const double s = std::sqrt(3.0 * std::abs(x));
  // Below this the next term of 1 - x + 3 x^2 is under the rounding of 1.
  if (s < 1e-9) return 1.0 - x;
  if (x > 0) return 2.0 / s * std::sinh(std::asinh(1.5 * s) / 3.0);
  if (x > fold) return 2.0 / s * std::sin(std::asin(1.5 * s) / 3.0);
  return 1.0 / s;
}

}  // namespace

vw::Vector2 SimpleCameraModel::point_to_pixel(const vw::Vector3& direction) const {
  const double b = fl_in_pixels / direction.z();
  return ideal_to_real(vw::Vector2(b * direction.x(), b * direction.y())) + center_pixel;
}

vw::Vector3 SimpleCameraModel::pixel_to_vector(const vw::Vector2& pixel) const {
  const vw::Vector2 ideal = real_to_ideal(pixel - center_pixel);
  const vw::Vector3 ray(ideal.x(), ideal.y(), fl_in_pixels);
  return ray / ray.norm();
}

vw::Vector3 SimpleCameraModel::camera_center(const vw::Vector2&) const { return vw::Vector3(); }

vw::Vector2 SimpleCameraModel::ideal_to_real(const vw::Vector2& ideal) const {
  if (k1 == 0) return ideal;
  const vw::Vector2 u = ideal / fl_in_pixels;
  return ideal * (1.0 + k1 * (u.x() * u.x() + u.y() * u.y()));
}

vw::Vector2 SimpleCameraModel::real_to_ideal(const vw::Vector2& real) const {
  if (k1 == 0) return real;
  const double r = real.norm();
  if (std::abs(r) < 1e-30) return real;
  const double x = k1 * r * r / (fl_in_pixels * fl_in_pixels);
  return real * ideal_radius_factor(x);
}

double SimpleCameraModel::solve_depressed_cubic(double p, double q) {
  const double m = q * -0.5;
  const double s = std::sqrt(q * q * 0.25 + p * p * p / 27.0);
  return cuberoot(m + s) + cuberoot(m - s);
}

double SimpleCameraModel::cuberoot(double x) {
  constexpr double third = 0.3333333333333333;
  if (x < 0) return -std::pow(-x, third);
  return std::pow(x, third);
}

vw::Vector3 SimpleCameraModel::center_pixel_to_vector() const { return pixel_to_vector(center_pixel); }

XmlNode SimpleCameraModel::to_xml() const {
  XmlNode node("SimpleCameraModel");
  node.add_child("version", 1);
  node.add_child("pixel_size", pixel_size);
  node.add_child("center_pixel", center_pixel);
  node.add_child("fl_in_pixels", fl_in_pixels);
  node.add_child("k1", k1);
  return node;
}

void SimpleCameraModel::from_xml(XmlNode node) {
  node.assert_name("SimpleCameraModel");
  node.get_child("pixel_size", pixel_size);
  node.get_child("center_pixel", center_pixel);
  node.get_child("fl_in_pixels", fl_in_pixels);
  node.get_child("k1", k1);
}

vw::Vector2 RotatedSimpleCameraModel::point_to_pixel(const vw::Vector3& direction) const {
  const vw::Vector2 pixel = SimpleCameraModel::point_to_pixel(rotation.transpose() * direction);
  if (trace) {
    vw::vw_out(vw::DebugMessage, "console")
        << velmora::string_printf("point_to_pixel %g,%g,%g -> %g,%g\n", direction.x(), direction.y(),
                                  direction.z(), pixel.x(), pixel.y());
  }
  return pixel;
}

vw::Vector3 RotatedSimpleCameraModel::pixel_to_vector(const vw::Vector2& pixel) const {
  const vw::Vector3 direction = rotation * SimpleCameraModel::pixel_to_vector(pixel);
  if (trace) {
    vw::vw_out(vw::DebugMessage, "console")
        << velmora::string_printf("pixel_to_vector %g,%g -> %g,%g,%g\n", pixel.x(), pixel.y(),
                                  direction.x(), direction.y(), direction.z());
  }
  return direction;
}

vw::Vector3 RotatedSimpleCameraModel::camera_center(const vw::Vector2&) const {
  return rotation * vw::Vector3();
}

std::string RotatedSimpleCameraModel::type() const { return "RotatedSimpleCameraModel"; }

bool RotatedSimpleCameraModel::direction_visible(const vw::Vector3& direction) const {
  const vw::Vector3 c = rotation.transpose() * direction;
  if (c.z() <= 0) return false;
  const vw::Vector2 p = SimpleCameraModel::point_to_pixel(c);
  return 0 <= p.x() && p.x() < pixel_size.x() && 0 <= p.y() && p.y() < pixel_size.y();
}

XmlNode RotatedSimpleCameraModel::to_xml() const {
  XmlNode node("RotatedSimpleCameraModel");
  node.add_child("version", 1);
  node.add_child("rotation", rotation);
  node.add_child("SimpleCameraModel", SimpleCameraModel::to_xml());
  return node;
}

void RotatedSimpleCameraModel::from_xml(XmlNode node) {
  node.assert_name("RotatedSimpleCameraModel");
  node.get_child("rotation", rotation);
  SimpleCameraModel::from_xml(node.get_child("SimpleCameraModel"));
}
