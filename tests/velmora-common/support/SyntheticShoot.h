// Test helper: synthetic shoots of a robotic head with known truth. Pictures
// need no files: each gets a camera (size, focal length, centre), a grid cell
// from the layout's shooting order and the rotation the true head model gives
// that cell; matches between neighbours are made exactly from the true
// cameras, so a fit that recovers the truth has zero reprojection error.
#pragma once

#include <vector>

#include <vw/Math/Matrix.h>

#include "velmora-common/VelmoraStitcher.h"

namespace velmora_test {

struct HeadTruth {
  double pan = 0.5;         // radians per column
  double tilt = 0.4;        // radians per row
  double equator_row = 1;   // rows
  double roll = 0;          // radians
};

struct ShootSize {
  int columns = 4;
  int rows = 3;
  bool row_first = false;  // shooting order: along rows (true) or down columns
  int width = 1200;
  int height = 800;
  double focal = 1000;  // pixels
};

// Lays out columns x rows pictures in the stitcher (replacing any), sets
// their cameras and the true rotations, and the stitcher's head model to the
// truth.
void make_shoot(VelmoraStitcher& stitcher, const ShootSize& size, const HeadTruth& truth);

// The true rotation of every picture, in layout list order.
std::vector<vw::Matrix3x3> rotations(const VelmoraStitcher& stitcher);
void set_rotations(VelmoraStitcher& stitcher, const std::vector<vw::Matrix3x3>& rotations);

// The grid's neighbour pairs, row by row, each cell with its right then its
// lower neighbour (no wrap).
std::vector<VelmoraStitcher::ImagePair> neighbour_pairs(const VelmoraStitcher& stitcher);

// For every neighbour pair, the matches of a per_side x per_side lattice of
// points of the first picture that the second picture sees, through the
// cameras as they stand, stored in the match set (both directions). Returns
// the smallest number of matches of a pair.
int add_exact_matches(VelmoraStitcher& stitcher, int per_side = 12);

// A rotation by angle (radians) about axis.
vw::Matrix3x3 axis_rotation(const vw::Vector3& axis, double angle);

// The angle (radians) of a^T b.
double rotation_angle_between(const vw::Matrix3x3& a, const vw::Matrix3x3& b);

}  // namespace velmora_test
