// The upload record.
#include "velmora-common/Panorama.h"

#include "velmora-common/VelmoraStitcher.h"

void Panorama::set_field_of_view_from_pyramid() {
  vw::BBox2i const& box = m_qti.m_bounding_box;
  double const projection_w = m_qti.m_projection_size.x();
  double const projection_h = m_qti.m_projection_size.y();
  // An empty box or a zero projection size would give meaningless or infinite angles. The fields
  // and m_fov_known then keep their previous values.
  if (box.empty() || projection_w <= 0 || projection_h <= 0) return;  // nothing known
  m_field_of_view_w = box.width() / projection_w * 360;
  m_field_of_view_h = box.height() / projection_h * 180;
  // Example: a box bottom of 750 in a projection 1000 high gives 90 - 135 = -45 degrees.
  m_field_of_view_b = 90 - box.max().y() / projection_h * 180;
  m_fov_known = true;
}

// The pyramid description is copied, and the fields of view come from that copy.
void Panorama::set_from_stitcher(VelmoraStitcher const& stitcher) {
  m_qti = stitcher.m_quadtree_info;
  m_stitcher_notes = stitcher.get_notes();
  m_taken = stitcher.m_capture_time;
  set_field_of_view_from_pyramid();
}
