// Parameter adapters of the joint alignment vector (see the header).
#include "velmora-common/ParamAdapter.h"

#include <cmath>

#include <vw/Math/Quaternion.h>

#include "common/AbortHandler.h"
#include "velmora-common/VelmoraStitcher.h"

// Reads picture 0 only, which is valid because params_to_model writes the same two values into
// every picture.
void GlobalIntrinsicParamAdapter::model_to_params(vw::math::Vector<double>& params) const {
  const std::shared_ptr<VelmoraStitcherImage> image0 = m_stitcher->m_image_layout.image(0);
  VELMORA_ASSERT(image0.get() != nullptr);
  params[m_offset] = image0->m_camera_model.fl_in_pixels;
  params[m_offset + 1] = image0->m_camera_model.k1;
}

void GlobalIntrinsicParamAdapter::model_to_scales(vw::math::Vector<double>& scales) const {
  // k1 moves in steps a thousand times smaller than the focal length, which is measured in pixels.
  scales[m_offset] = 1.0;
  scales[m_offset + 1] = 0.001;
}

void GlobalIntrinsicParamAdapter::params_to_model(const vw::math::Vector<double>& params) const {
  // Writes every picture so that the shared intrinsics stay equal across the layout.
  for (int i = 0; i < m_stitcher->m_image_layout.num_images(); ++i) {
    const std::shared_ptr<VelmoraStitcherImage> image = m_stitcher->m_image_layout.image(i);
    VELMORA_ASSERT(image.get() != nullptr);
    image->m_camera_model.fl_in_pixels = params[m_offset];
    image->m_camera_model.k1 = params[m_offset + 1];
  }
}

void VelmoraModelParamAdapter::model_to_params(vw::math::Vector<double>& params) const {
  const VelmoraModel& model = m_stitcher->m_velmora_model;
  params[m_offset] = model.pan_increment;
  params[m_offset + 1] = model.tilt_increment;
  params[m_offset + 2] = model.equator_row;
  params[m_offset + 3] = model.camera_roll;
}

void VelmoraModelParamAdapter::model_to_scales(vw::math::Vector<double>& scales) const {
  for (int i = 0; i < 4; ++i) scales[m_offset + i] = 0.01;
}

void VelmoraModelParamAdapter::params_to_model(const vw::math::Vector<double>& params) const {
  VelmoraModel& model = m_stitcher->m_velmora_model;
  model.pan_increment = params[m_offset];
  model.tilt_increment = params[m_offset + 1];
  model.equator_row = params[m_offset + 2];
  model.camera_roll = params[m_offset + 3];
}

void ExtrinsicParamAdapter::model_to_params(vw::math::Vector<double>& params) const {
  // The correction always restarts at zero, the identity rotation, whatever rotation the picture
  // holds now.
  for (int i = 0; i < 3; ++i) params[m_offset + i] = 0.0;
}

void ExtrinsicParamAdapter::model_to_scales(vw::math::Vector<double>& scales) const {
  for (int i = 0; i < 3; ++i) scales[m_offset + i] = 0.01;
}

void ExtrinsicParamAdapter::params_to_model(const vw::math::Vector<double>& params) const {
  VELMORA_ASSERT(m_image.get() != nullptr);
  const double x = params[m_offset], y = params[m_offset + 1], z = params[m_offset + 2];
  // t is the rotation angle in radians, the length of the rotation vector, and the vector's
  // direction is the axis.
  const double t = std::sqrt(x * x + y * y + z * z);
  // Below 1e-10 the direction is meaningless; any axis keeps the correction
  // within t of the identity.
  double ax = 1, ay = 0, az = 0;
  if (t > 1e-10) {
    ax = x / t;
    ay = y / t;
    az = z / t;
  }
  // Unit quaternion of angle t about the axis: (cos t/2, sin t/2 times the axis). Example: (0, 0,
  // pi) gives (0, 0, 0, 1), a half turn about z.
  const double s = std::sin(t / 2);
  const vw::math::Quaternion<double> correction(std::cos(t / 2), s * ax, s * ay, s * az);
  // The base is recomputed from the head model's current values on every call. A head-model change
  // in the same parameter vector is therefore applied only if that adapter has already written it.
  const vw::math::Quaternion<double> base =
      m_stitcher->m_velmora_model.compute_orientation_quaternion(m_image->m_gridloc);
  // Multiplying the correction on the right makes it act in the camera's own frame, after the head
  // model's orientation.
  m_image->m_camera_model.rotation = (base * correction).rotation_matrix();
}
