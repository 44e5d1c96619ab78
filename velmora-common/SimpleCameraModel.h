// Camera models of the input pictures: a pinhole camera with one radial
// distortion term (real offset = ideal offset * (1 + k1 * r^2), r the ideal
// radius in focal lengths), inverted in closed form by the trigonometric /
// hyperbolic solution of the depressed cubic, and the same camera turned by a
// rotation in the panorama's world frame.
//
// Frames: pixels have x to the right and y downward from the top-left pixel;
// camera coordinates have x right, y down and z along the optical axis into
// the scene; world = rotation * camera. All cameras sit at the origin.
//
// Every mapping is const, allocation-free and safe to call from many threads
// at once (pass 2 of the projection does so per pixel). Parameters change
// only during the alignment, on the stitch thread. Divisions by a zero z, a
// zero focal length or a zero vector give infinities or NaNs, passed on.
//
// Distortion domain: with k1 > 0 the distortion is invertible everywhere.
// With k1 < 0 (barrel distortion, which the alignment reaches freely) the
// real radius grows with the ideal radius only up to the fold at
// ideal radius f / sqrt(-3 k1), real radius (2/3) f / sqrt(-3 k1); beyond it
// the distortion folds back and no ideal offset reaches larger real radii.
// real_to_ideal inverts ideal_to_real on the monotone part and maps a real
// offset beyond the fold to the fold's ideal radius.
#pragma once

#include <string>

#include <vw/Camera/CameraModel.h>
#include <vw/Math/Matrix.h>
#include <vw/Math/Vector.h>

#include "velmora-common/XmlNode.h"

// The pinhole camera with radial distortion. Abstract (type() is left to the
// rotated model), held by value inside the picture record.
class SimpleCameraModel : public vw::camera::CameraModel {
 public:
  // Camera-frame direction (any non-zero length) -> pixel. No test of z:
  // z = 0 gives infinities, a negative z a point mirrored through the centre.
  vw::Vector2 point_to_pixel(const vw::Vector3& direction) const override;
  // Pixel -> unit camera-frame direction, distortion removed.
  vw::Vector3 pixel_to_vector(const vw::Vector2& pixel) const override;
  // Always (0, 0, 0).
  vw::Vector3 camera_center(const vw::Vector2& pixel = vw::Vector2()) const override;

  // Applies the radial distortion to an offset from the centre pixel.
  vw::Vector2 ideal_to_real(const vw::Vector2& ideal) const;
  // Removes it (see the header comment for k1 < 0); offsets shorter than
  // 1e-30 are returned unchanged.
  vw::Vector2 real_to_ideal(const vw::Vector2& real) const;

  // The real root of t^3 + p t + q = 0 by Cardano's formula; meant for
  // p >= 0, where that root is the only one.
  static double solve_depressed_cubic(double p, double q);
  // Cube root keeping the sign of x.
  static double cuberoot(double x);

  // pixel_to_vector of the centre pixel, through the virtual operation: for
  // a rotated model the world direction of the optical axis.
  vw::Vector3 center_pixel_to_vector() const;

  // The element "SimpleCameraModel" (version 1, pixel_size, center_pixel,
  // fl_in_pixels, k1).
  XmlNode to_xml() const;
  // Reads that element; a wrong name or a missing field throws
  // std::runtime_error, fields read before keep their new values.
  void from_xml(XmlNode node);

  vw::Vector2i pixel_size;      // (0, 0) until the picture has been opened
  vw::Vector2 center_pixel;     // pixel of the optical axis
  double fl_in_pixels = 1.0;    // focal length in pixels
  double k1 = 0.0;              // radial distortion coefficient

 protected:
  SimpleCameraModel() = default;
  SimpleCameraModel(const SimpleCameraModel&) = default;
  SimpleCameraModel& operator=(const SimpleCameraModel&) = default;
};

// A picture's camera: the simple model turned by `rotation` (camera to world).
class RotatedSimpleCameraModel : public SimpleCameraModel {
 public:
  // Zero rotation (not the identity), focal length 1, k1 0, sizes 0.
  RotatedSimpleCameraModel() = default;
  RotatedSimpleCameraModel(const RotatedSimpleCameraModel&) = default;
  RotatedSimpleCameraModel& operator=(const RotatedSimpleCameraModel&) = default;

  // World direction -> pixel: the simple model of rotation^T * direction.
  vw::Vector2 point_to_pixel(const vw::Vector3& direction) const override;
  // Pixel -> unit world direction: rotation * the simple model's ray.
  vw::Vector3 pixel_to_vector(const vw::Vector2& pixel) const override;
  // rotation * (0, 0, 0), that is the origin.
  vw::Vector3 camera_center(const vw::Vector2& pixel = vw::Vector2()) const override;
  // "RotatedSimpleCameraModel".
  std::string type() const override;

  // Whether the direction is in front of the camera and lands inside the
  // picture: 0 <= x < width and 0 <= y < height.
  bool direction_visible(const vw::Vector3& direction) const;

  // The element "RotatedSimpleCameraModel" (version 1, rotation, then the
  // "SimpleCameraModel" element under the key "SimpleCameraModel").
  XmlNode to_xml() const;
  // Reads that element; trace keeps its value.
  void from_xml(XmlNode node);

  vw::Matrix3x3 rotation;  // camera to world: world = rotation * camera
  // Logs every point_to_pixel / pixel_to_vector call at debug level; not
  // persisted.
  bool trace = false;
};
