// The camera-model interface of the image library: a mapping between pixels
// and directions (rays) from the camera centre, implemented by the system's
// camera models and panorama projections.
#pragma once

#include <vw/Math/Quaternion.h>
#include <vw/Math/Vector.h>

#include <string>

namespace vw {
namespace camera {

class CameraModel {
public:
  virtual ~CameraModel();

  // The pixel at which a point (or a direction from the camera centre) is
  // seen.
  virtual Vector2 point_to_pixel(const Vector3& point) const = 0;
  // The unit direction of the ray through a pixel.
  virtual Vector3 pixel_to_vector(const Vector2& pixel) const = 0;
  // The centre of projection of the ray through a pixel.
  virtual Vector3 camera_center(const Vector2& pixel = Vector2()) const = 0;
  // The class name, for logs and files.
  virtual std::string type() const = 0;
  // The camera's orientation; models that do not know it throw vw::NoImplErr.
  virtual Quaternion<double> camera_pose(const Vector2& pixel = Vector2()) const;

protected:
  CameraModel() = default;
  CameraModel(const CameraModel&) = default;
  CameraModel& operator=(const CameraModel&) = default;
};

}  // namespace camera
}  // namespace vw
