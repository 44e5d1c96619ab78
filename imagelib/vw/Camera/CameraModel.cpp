/*
 * Gives the camera-model interface its out-of-line destructor and a default camera_pose that
 * throws NoImplErr naming the model's type.
 */
#include <vw/Camera/CameraModel.h>

#include <vw/Core/Exception.h>

namespace vw {
namespace camera {

CameraModel::~CameraModel() = default;

Quaternion<double> CameraModel::camera_pose(const Vector2&) const {
  vw_throw(NoImplErr, "CameraModel::camera_pose is not implemented for " << type());
}

}  // namespace camera
}  // namespace vw
