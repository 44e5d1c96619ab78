// vw::ip::InterestPoint: one keypoint of a picture, as the detectors produce
// it and the matcher compares it. Position in pixels (x the column, y the
// row, pixel centres at integer coordinates), scale as the blur standard
// deviation in those pixels, orientation in radians counter-clockwise from
// +x with y pointing up the picture, and the descriptor vector.
#pragma once

#include <ostream>
#include <vector>

namespace vw {
namespace ip {

struct InterestPoint {
  float x = 0;
  float y = 0;
  float scale = 1;
  float orientation = 0;
  float interest = 0;  // detector response, when the detector gives one
  std::vector<float> descriptor;

  InterestPoint() = default;
  InterestPoint(float x_, float y_, float scale_ = 1, float orientation_ = 0)
      : x(x_), y(y_), scale(scale_), orientation(orientation_) {}
};

inline std::ostream& operator<<(std::ostream& os, InterestPoint const& p) {
  return os << "InterestPoint(" << p.x << "," << p.y << " scale=" << p.scale << " orientation=" << p.orientation
            << " descriptor=" << p.descriptor.size() << ")";
}

}  // namespace ip
}  // namespace vw
