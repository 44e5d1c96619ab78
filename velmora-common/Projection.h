// Panorama projections: world directions to output panorama pixels and back.
// Equirectangular (spherical) and Mercator, both cylindrical: longitude maps
// linearly to x over the full circle and x wraps around.
//
// World frame: x right, y down, z forward. Longitude = atan2(x, z) in
// [-pi, pi], 0 straight ahead, positive toward +x; latitude =
// atan2(y, sqrt(x^2 + z^2)) in [-pi/2, pi/2], positive below the horizon.
//
// Projections are immutable once their creator has set them up (`scale` and
// the wrap start are set on fresh copies before sharing); every mapping is
// const, allocation-free and called per pixel from all pass-2 workers.
#pragma once

#include <memory>
#include <string>

#include <vw/Camera/CameraModel.h>
#include <vw/Math/Vector.h>

// The root of the projections, held through std::shared_ptr<Projection>.
class Projection : public vw::camera::CameraModel {
 public:
  // A new object of the same class with every field copied.
  virtual std::unique_ptr<Projection> clone() const = 0;
  // Makes this the same projection at a resolution factor times finer.
  virtual void scale(int factor) = 0;

 protected:
  Projection() = default;
  Projection(const Projection&) = default;
  Projection& operator=(const Projection&) = default;
};

// A projection whose x covers the full circle of longitudes, wrapped into
// [m_left_wrap, m_left_wrap + W].
class GenericCylindricalProjection : public Projection {
 public:
  // Multiplies m_size_in_pixels and m_left_wrap by factor.
  void scale(int factor) override;
  // The projection centre is the world origin: (0, 0, 0).
  vw::Vector3 camera_center(const vw::Vector2& pixel = vw::Vector2()) const override;

  // (W, H): pixels of the full 360 degrees and, for the spherical
  // projection, of the 180 degrees from pole to pole. The system uses W = 2H.
  vw::Vector2 m_size_in_pixels;
  // Smallest x of the wrapped range.
  double m_left_wrap = 0.0;

 protected:
  GenericCylindricalProjection() = default;
  explicit GenericCylindricalProjection(const vw::Vector2& size_in_pixels)
      : m_size_in_pixels(size_in_pixels) {}
  GenericCylindricalProjection(const GenericCylindricalProjection&) = default;
  GenericCylindricalProjection& operator=(const GenericCylindricalProjection&) = default;

  // x reduced into [m_left_wrap, m_left_wrap + W]: W subtracted while above,
  // then added while below.
  double wrap_x(double x) const;
};

// Equirectangular: x = (longitude / 2pi + 0.5) W, y = (latitude / pi + 0.5) H.
class SphericalProjection : public GenericCylindricalProjection {
 public:
  SphericalProjection() = default;
  explicit SphericalProjection(const vw::Vector2& size_in_pixels)
      : GenericCylindricalProjection(size_in_pixels) {}

  // Any direction with number components (the zero vector too) lands in
  // [m_left_wrap, m_left_wrap + W] x [0, H].
  vw::Vector2 point_to_pixel(const vw::Vector3& direction) const override;
  // Unit direction; any x is accepted.
  vw::Vector3 pixel_to_vector(const vw::Vector2& pixel) const override;
  std::string type() const override;
  std::unique_ptr<Projection> clone() const override;
};

// The spherical projection moved so that its pixel (0, 0) is the spherical
// pixel m_offset (the corner of a crop).
class OffsetSphericalProjection : public SphericalProjection {
 public:
  OffsetSphericalProjection() = default;
  OffsetSphericalProjection(const vw::Vector2& size_in_pixels, const vw::Vector2& offset)
      : SphericalProjection(size_in_pixels), m_offset(offset) {}

  // The spherical pixel (after the wrap) minus m_offset.
  vw::Vector2 point_to_pixel(const vw::Vector3& direction) const override;
  // The spherical direction of pixel + m_offset.
  vw::Vector3 pixel_to_vector(const vw::Vector2& pixel) const override;
  std::string type() const override;
  std::unique_ptr<Projection> clone() const override;
  // Also multiplies m_offset.
  void scale(int factor) override;

  vw::Vector2 m_offset;
};

// Mercator with a = W / 2pi pixels per radian: x = (longitude + pi) a,
// y = ln(tan(latitude / 2 + pi/4)) a. The horizon is at y = 0 (above it y is
// negative), y is unbounded (the zenith maps to -infinity) and H is unused.
class MercatorProjection : public GenericCylindricalProjection {
 public:
  MercatorProjection() = default;
  explicit MercatorProjection(const vw::Vector2& size_in_pixels)
      : GenericCylindricalProjection(size_in_pixels) {}

  vw::Vector2 point_to_pixel(const vw::Vector3& direction) const override;
  vw::Vector3 pixel_to_vector(const vw::Vector2& pixel) const override;
  std::string type() const override;
  std::unique_ptr<Projection> clone() const override;
};
