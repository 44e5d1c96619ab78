// Test helper: a grid of small pictures of one smooth synthetic scene, shot
// by pinhole cameras with a known vignetting curve applied to linear
// radiance, written as PNG files and laid out in a stitcher with their true
// cameras; and the sample block of such a grid, rendered as the vignette
// analysis renders it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <sstream>

#include <vw/Math/Vector.h>

#include "velmora-common/VelmoraProjector.h"
#include "velmora-common/VelmoraStitcher.h"
#include "velmora-common/VignetteBlock.h"

namespace velmora_test {

// The image library's log, captured while the object lives.
struct LogCapture {
  LogCapture();
  ~LogCapture();
  std::ostringstream stream;
};

// A fixture with a new temporary folder, removed afterwards.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path m_dir;
};

// A sample of picture (x, y).
VignettePoint make_sample(int x, int y, float radius = 0, float luminance = 0, float alpha = 1,
                          vw::PixelRGB<vw::uint8> rgb = vw::PixelRGB<vw::uint8>(10, 20, 30));

struct VignetteSceneOptions {
  int columns = 3;
  int rows = 2;
  vw::Vector2i size{256, 192};
  double focal_length = 256;  // pixels: about 53 x 41 degrees
  double column_step = 35;    // degrees of pan between columns
  double row_step = 28;       // degrees of tilt between rows
  double first_pan = 0;       // degrees
  double c0 = -0.2;           // true vignetting 1 + c0 r^2 + c1 r^4
  double c1 = -0.025;
  // Makes each picture object (a plain VelmoraStitcherImage when empty).
  std::function<std::shared_ptr<VelmoraStitcherImage>(std::filesystem::path const&)> make_image;
};

// Scene luminance (0.15 .. 0.85) of a unit world direction.
double scene_luminance(vw::Vector3 const& direction);

// Writes the pictures into dir and fills the stitcher's layout (column-first).
void make_vignetted_grid(VelmoraStitcher& stitcher, std::filesystem::path const& dir,
                         VignetteSceneOptions const& options);

// A grid of projectors over the full spherical projection at subsample s
// (focal length / s pixels per radian), and the block over its bounds filled
// with every picture.
struct RenderedBlock {
  std::shared_ptr<VelmoraProjector> projector;
  std::shared_ptr<VignetteBlock> block;
};
RenderedBlock render_vignette_block(VelmoraStitcher& stitcher, VignetteSceneOptions const& options, int s,
                                    bool trust_all = false, int style = -1);

}  // namespace velmora_test
