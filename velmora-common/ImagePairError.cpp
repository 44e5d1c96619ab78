// Picture-pair errors of the joint alignment error (see the header).
#include "velmora-common/ImagePairError.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <vw/Math/Quaternion.h>

#include "velmora-common/VelmoraImageMatchSet.h"

void ImagePairError::add_param_adapter(const std::shared_ptr<ParamAdapter>& param_adapter) {
  VELMORA_ASSERT(param_adapter.get() != NULL);
  m_param_adapters.push_back(param_adapter);
}

void ImagePairError::set_params(const vw::math::Vector<double>& params) {
  for (const auto& adapter : m_param_adapters) {
    VELMORA_ASSERT(adapter.get() != nullptr);
    adapter->params_to_model(params);
  }
}

std::vector<int> ImagePairError::param_indices() const {
  std::vector<int> indices;
  for (const auto& adapter : m_param_adapters)
    for (int i = 0; i < adapter->nparams(); ++i) indices.push_back(adapter->m_offset + i);
  return indices;
}

PanTiltPenalties pan_tilt_penalties(double focal_length, const vw::Vector2i& pixel_size, int columns,
                                    double pan_increment, double tilt_increment, double max_focal_length) {
  PanTiltPenalties p;
  p.focal_length = std::max(0.0, focal_length - max_focal_length);
  p.hfov = 2 * std::atan2(pixel_size.x() * 0.5, focal_length);
  p.vfov = 2 * std::atan2(pixel_size.y() * 0.5, focal_length);
  // One column step may not exceed the picture's width in angle, nor a full
  // turn plus that width spread over the column steps.
  p.pan_limit = p.hfov;
  if (columns > 1) p.pan_limit = std::min(p.hfov, (p.hfov + 2 * M_PI) / (columns - 1));
  p.pan = 1e6 * std::max(0.0, std::abs(pan_increment) - p.pan_limit);
  p.tilt = 1e6 * std::max(0.0, std::abs(tilt_increment) - p.vfov);
  return p;
}

void VmdImagePairError::eval(ErrorStats& stats) const {
  VelmoraModel& head = m_stitcher.m_velmora_model;
  const vw::Matrix3x3 m1 = head.compute_orientation(m_image1->m_gridloc);
  const vw::Matrix3x3 m2 = head.compute_orientation(m_image2->m_gridloc);
  const vw::Matrix3x3 predicted = m1.transpose() * m2;
  const vw::Matrix3x3 measured =
      m_image1->m_camera_model.rotation.transpose() * m_image2->m_camera_model.rotation;
  // At the fixed output scale, the prior would reward a longer focal length
  // in the joint fit: every angle, and with it every deviation of a real
  // head from its model, shrinks as the focal length grows. At the cameras'
  // own focal length the deviation is measured in pixels, which the matches
  // fix whatever the focal length.
  const double scale = m_stitcher.m_head_prior_at_focal_length ? m_image1->m_camera_model.fl_in_pixels
                                                               : m_stitcher.m_pixels_per_radian;
  compare_quaternions(vw::math::Quaternion<double>(predicted), vw::math::Quaternion<double>(measured), scale, 1e-4,
                      stats);
  if (!m_stitcher.m_constrain_pan_tilt) return;

  const RotatedSimpleCameraModel& camera = m_image1->m_camera_model;
  const PanTiltPenalties p =
      pan_tilt_penalties(camera.fl_in_pixels, camera.pixel_size, m_stitcher.m_image_layout.m_size.x(),
                         head.pan_increment, head.tilt_increment, m_stitcher.m_max_focal_length);
  stats.add(p.focal_length, 1);
  vw::vw_out(vw::DebugMessage, "console") << "fl = " << camera.fl_in_pixels << "\n";
  stats.add(p.pan, 1);
  stats.add(p.tilt, 1);
  vw::vw_out(vw::DebugMessage, "console") << "hfov, vfov = " << p.hfov << ", " << p.vfov << "\n";
  vw::vw_out(vw::DebugMessage, "console") << "pan inc, tilt inc = " << head.pan_increment << ", "
                                          << head.tilt_increment << "\n";
}

void FmImagePairError::eval(ErrorStats& stats) const {
  if (!m_stitcher.is_trusted_match(m_image1, m_image2)) return;
  vw::vw_out(vw::VerboseDebugMessage, "console") << "Computing feature errors between " << m_image1->shortinfo()
                                                 << " and " << m_image2->shortinfo() << "\n";
  const ImageMatchSet::MatchListPtr matches = m_stitcher.m_match_set->find_matches(m_image1, m_image2);
  VELMORA_ASSERT(matches.get() != nullptr);
  const RotatedSimpleCameraModel& lens = m_image1->m_camera_model;
  if (matches != m_ray_matches || lens.center_pixel != m_ray_center || lens.fl_in_pixels != m_ray_focal ||
      lens.k1 != m_ray_k1) {
    m_rays = camera_space_rays(lens, *matches);
    m_ray_matches = matches;
    m_ray_center = lens.center_pixel;
    m_ray_focal = lens.fl_in_pixels;
    m_ray_k1 = lens.k1;
  }
  add_feature_alignment_error(lens.rotation, m_rays, m_image2->m_camera_model, *matches, m_stitcher.m_robust_matching,
                              stats, 1.0);
}

void VmdFmImagePairError::eval(ErrorStats& stats) const {
  m_fm_error.eval(stats);
  m_vmd_error.eval(stats);
}
