// Pixel transforms of the image library and the camera-to-camera transform.
//
// A Transform maps pixel positions forward (source to destination) and in
// reverse. forward_bbox / reverse_bbox give the integer box around the images
// of a box's pixels; which pixels are mapped depends on the transform's kind:
//   CornerPoints (0): the four corner pixels, for affine maps;
//   EdgePixels (1): every pixel along the four edges, for continuous maps,
//     whose extremes over a box lie on its border;
//   AllPixels (2): every pixel of the box.
// Mapped positions that are not finite (a ray the other camera cannot see)
// are left out.
#pragma once

#include <vw/Camera/CameraModel.h>
#include <vw/Math/BBox.h>
#include <vw/Math/Vector.h>

#include <memory>

namespace vw {

class Transform {
public:
  enum Kind { CornerPoints = 0, EdgePixels = 1, AllPixels = 2 };

  virtual ~Transform();
  virtual Vector2 forward(const Vector2& p) const = 0;
  virtual Vector2 reverse(const Vector2& p) const = 0;
  virtual int forward_type() const { return CornerPoints; }
  virtual int reverse_type() const { return CornerPoints; }
  virtual BBox2i forward_bbox(const BBox2i& box) const;
  virtual BBox2i reverse_bbox(const BBox2i& box) const;
  // A tolerance for approximating transforms; kept, not used by the maps here.
  virtual void set_tolerance(double tolerance) { m_tolerance = tolerance; }
  virtual double tolerance() const { return m_tolerance; }

private:
  double m_tolerance = 0.1;
};
using TransformBase = Transform;

namespace camera {

// Maps pixels of the source camera to the pixels of the destination camera
// that see the same direction (both cameras share one centre, as every camera
// of a panorama does): forward(p) = dst.point_to_pixel(src.pixel_to_vector(p)),
// reverse the other way round. Both models are shared, not copied.
class SmartPtrCameraTransform : public Transform {
public:
  SmartPtrCameraTransform(std::shared_ptr<CameraModel> src, std::shared_ptr<CameraModel> dst);

  Vector2 forward(const Vector2& p) const override;
  Vector2 reverse(const Vector2& p) const override;

  const std::shared_ptr<CameraModel>& src_camera() const { return m_src; }
  const std::shared_ptr<CameraModel>& dst_camera() const { return m_dst; }

private:
  std::shared_ptr<CameraModel> m_src;
  std::shared_ptr<CameraModel> m_dst;
};

}  // namespace camera
}  // namespace vw
