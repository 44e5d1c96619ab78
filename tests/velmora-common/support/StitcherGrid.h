// Test helper: a stitcher grid of pictures without files, and the axis
// rotations that tests turn their cameras with.
#pragma once

#include <vector>

#include <vw/Math/Matrix.h>

#include "velmora-common/MatchedPoint.h"
#include "velmora-common/SimpleCameraModel.h"

class VelmoraStitcher;

namespace velmora_test {

// Right-handed rotations about the camera axes (x right, y down, z ahead):
// rotation_y(a) pans to the right by a, rotation_x(-a) tilts up by a.
vw::Matrix3x3 rotation_x(double a);
vw::Matrix3x3 rotation_y(double a);
vw::Matrix3x3 rotation_z(double a);

// Replaces the stitcher's pictures with a complete columns x rows grid in
// column-first order, "IMG_<list index>.jpg", each with a copy of camera.
void make_stitcher_grid(VelmoraStitcher& stitcher, int columns, int rows, const RotatedSimpleCameraModel& camera);

// The exact matches of a pair of cameras on a lattice of the first picture
// (800x600, from (10, 10), spacing pixels apart), where the second sees them.
std::vector<MatchedPoint> exact_lattice_matches(const RotatedSimpleCameraModel& ca, const RotatedSimpleCameraModel& cb,
                                                double spacing);

}  // namespace velmora_test
