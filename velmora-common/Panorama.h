// The record of one upload: the tile pyramid to upload (its bounding box
// gives the image size) and the texts and flags that become the panorama's
// attributes on the service. A window fills a fresh one for every upload and
// hands its shared pointer to the upload job thread, which from then on is
// the only one to read it and writes only the bounding box.
#pragma once

#include <string>

#include "velmora-common/QuadTreeInfo.h"

class VelmoraStitcher;

struct Panorama {
  // An empty pyramid description: the job takes the size from the image.
  QuadTreeInfo m_qti;
  std::string m_name = "New Velmora";
  std::string m_description;
  std::string m_stitcher_notes;  // sent only when not empty
  std::string m_tags;
  std::string m_taken;           // "today" is sent when empty
  bool m_is_private = false;
  // The three fields of view (degrees) are sent only when m_fov_known.
  bool m_fov_known = false;
  double m_field_of_view_w = 0;  // box width / projection width * 360
  double m_field_of_view_h = 0;  // box height / projection height * 180
  double m_field_of_view_b = 0;  // 90 - (box bottom / projection height * 180)

  // The job's pyramid box for an image of that size: (0, 0)-(width, height).
  void set_image_size(int width, int height) { m_qti.m_bounding_box = vw::BBox2i(0, 0, width, height); }
  bool has_image_size() const { return !m_qti.m_bounding_box.empty(); }
  // The three fields of view from the pyramid's box and projection size, as
  // the stitcher window sets them; sets m_fov_known.
  void set_field_of_view_from_pyramid();
  // A stitched project's share of the record, as the stitcher window and
  // velmora-upload send it: its pyramid description, its notes as they stand
  // now, its capture time as "taken" and the fields of view.
  void set_from_stitcher(VelmoraStitcher const& stitcher);
};
