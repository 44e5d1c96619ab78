// Test helper: a stitcher whose pictures have no files, whose true cameras
// follow a head model, and whose neighbour pairs hold exact keypoint matches
// made by projecting a grid of each picture's pixels into its neighbour, so
// that alignment code runs without reading or matching any picture.
#pragma once

#include <memory>
#include <vector>

#include <vw/Math/Matrix.h>
#include <vw/Math/Vector.h>

#include "velmora-common/VelmoraStitcher.h"

namespace velmora_test {

struct SyntheticGrid {
  int columns = 3;
  int rows = 2;
  vw::Vector2i size{800, 600};
  double focal = 1000;  // pixels
  double k1 = 0;
  double pan = 0.5;   // radians per column
  double tilt = 0.4;  // radians per row
  double equator_row = 0.5;
  double roll = 0.01;
  int match_step = 80;  // pixel spacing of the sampled keypoints
  // Leave the true cameras on the pictures (a master project).
  bool keep_cameras = false;
};

// Fills the (fresh) stitcher with columns x rows pictures "X<c>Y<r>.jpg" in
// column-first order, gives each the true camera of its cell (grid's
// intrinsics, head-model rotation), stores the matches of every horizontal
// and vertical neighbour pair, then, unless keep_cameras, resets the cameras
// (reset_cameras). Returns the true rotations in list order.
std::vector<vw::Matrix3x3> make_synthetic_grid(VelmoraStitcher& stitcher, SyntheticGrid const& grid);

// Every camera to the state of a picture as read: the same size and centre,
// focal length 1, k1 0 and a zero rotation.
void reset_cameras(VelmoraStitcher& stitcher);

// The pictures' rotations in list order.
std::vector<vw::Matrix3x3> rotations(VelmoraStitcher const& stitcher);

// The matches a's and b's current cameras imply: every match_step-th pixel
// of a whose ray lands inside b. Stored for (a, b) and (b, a); returns the
// count.
int add_synthetic_matches(VelmoraStitcher& stitcher, VelmoraStitcher::ImagePtr const& a,
                          VelmoraStitcher::ImagePtr const& b, int match_step);

// The largest angle, in degrees, between each true rotation and the
// estimated one after removing the single global rotation that best maps the
// estimates onto the truth (truth_i ~ G * estimate_i); G is returned too.
double max_rotation_error_degrees(std::vector<vw::Matrix3x3> const& truth,
                                  std::vector<vw::Matrix3x3> const& estimate, vw::Matrix3x3* global = nullptr);

// The angle in degrees between a rotation and the identity.
double rotation_angle_degrees(vw::Matrix3x3 const& r);

}  // namespace velmora_test
