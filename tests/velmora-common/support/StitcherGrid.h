// Test helper: a stitcher grid of pictures without files, and the axis
// rotations that tests turn their cameras with.
#pragma once

#include <vw/Math/Matrix.h>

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

}  // namespace velmora_test
