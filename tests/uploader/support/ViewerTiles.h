// Test helper: a small pyramid with real JPEG tile files, and the viewer's
// reader over it, for the tests of viewer tiles.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <vw/FileIO/ImageIO.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/PyramidFiles.h"
#include "uploader/QuadTreeReader.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileIndex.h"
#include "velmora-common/TileStatusSet.h"

namespace velmora_test {

using RgbImage = vw::ImageView<vw::PixelRGB<vw::uint8>>;

// A smooth gradient that JPEG keeps within a few levels.
inline RgbImage gradient_image(int cols, int rows) {
  RgbImage image(cols, rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      image(x, y) = vw::PixelRGB<vw::uint8>(vw::uint8(x / 2), vw::uint8(y / 2), 40);
  return image;
}

// small_pyramid (4 levels: 1, 2, 6 and 18 tiles of 256 pixels) in a temporary
// folder, finished (no pass-2 work), with its reader; tiles are written on
// request.
struct ViewerPyramid {
  TempDir dir;  // first: the others are built in it
  QuadTreeInfo info;
  std::shared_ptr<QuadTreeReader> reader;

  ViewerPyramid()
      : info(small_pyramid(dir / "tiles")),
        reader(std::make_shared<QuadTreeReader>(std::make_shared<TileStatusSet>(info, 0))) {}

  std::string tile_file(TileIndex const& t) const { return info.compute_tile_filename(t.x, t.y, t.level); }

  // The tile as a JPEG file of the given size (the pyramid's own by default).
  void write_tile(TileIndex const& t, int cols = 256, int rows = 256) const {
    const std::string file = tile_file(t);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    vw::write_image(file, gradient_image(cols, rows));
  }
  // The tile file with these bytes.
  void write_tile_bytes(TileIndex const& t, std::string const& bytes) const {
    const std::string file = tile_file(t);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
};

}  // namespace velmora_test
