// One keypoint match between a first and a second picture, and its XML form.
#pragma once

#include <vw/Math/Vector.h>

#include "velmora-common/XmlNode.h"

class MatchedPoint {
 public:
  // The same match seen from the other picture: every side-1 field exchanged
  // with its side-2 field.
  MatchedPoint swap() const;

  // The element "MatchedPoint" (version 1, point1, point2, scale1, scale2,
  // orientation1, orientation2).
  XmlNode to_xml() const;
  // Reads that element; "version" is ignored. A wrong name or a missing
  // field throws std::runtime_error.
  void from_xml(XmlNode node);

  // Orders by point1.x, point1.y, point2.x, point2.y; scales and
  // orientations take no part.
  struct CoordLessthan {
    bool operator()(const MatchedPoint& a, const MatchedPoint& b) const;
  };

  vw::Vector2 point1;        // position in the first picture, pixels
  vw::Vector2 point2;        // position in the second picture, pixels
  float scale1 = 0;          // keypoint scale in the first picture
  float scale2 = 0;          // keypoint scale in the second picture
  float orientation1 = 0;    // keypoint orientation in the first picture, radians
  float orientation2 = 0;    // keypoint orientation in the second picture, radians
};
