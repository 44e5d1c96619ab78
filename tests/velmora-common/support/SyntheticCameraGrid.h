// Test helper: a stitcher picture grid whose cameras are set directly (no
// alignment), optionally with picture files to render from.
#pragma once

#include <filesystem>
#include <string>

#include <vw/Math/Vector.h>

#include "velmora-common/SimpleCameraModel.h"

class VelmoraStitcher;

namespace velmora_test {

// A camera of the given pixel size and focal length looking at longitude
// yaw and latitude pitch (degrees), centred.
RotatedSimpleCameraModel synthetic_camera(double yaw, double pitch, vw::Vector2i size, double fl);

struct SyntheticCameraGrid {
  int columns = 1;
  int rows = 1;
  double yaw_step = 40;   // degrees between columns
  double first_yaw = 0;   // longitude of column 0
  double pitch_step = 30; // degrees between rows, centred on the horizon
  vw::Vector2i size = vw::Vector2i(200, 150);
  double focal_length = 200;
  // Picture files (PNG, a colour ramp, opaque) are written when set; the
  // pictures' sizes are known either way, so nothing needs opening.
  bool write_files = false;
  // File name of the picture at (column, row) without the folder.
  std::string name(int column, int row) const;
};

// Adds the grid's pictures to the stitcher's layout (column-first, each
// column top to bottom), in folder.
void add_synthetic_grid(VelmoraStitcher& stitcher, std::filesystem::path const& folder, SyntheticCameraGrid const& grid);

}  // namespace velmora_test
