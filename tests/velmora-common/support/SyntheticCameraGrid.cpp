/*
 * Builds stitcher picture grids whose cameras come straight from yaw and pitch angles instead of
 * alignment. synthetic_camera turns degrees into a centred camera; add_synthetic_grid appends one
 * picture per grid cell, column by column, optionally writing a PNG colour ramp for each. It then
 * sets the major size to the row count, lays out the pictures, and throws std::logic_error unless
 * the layout comes out columns × rows; pictures already in the layout stay and count toward that
 * check.
 */
#include "tests/velmora-common/support/SyntheticCameraGrid.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include <vw/FileIO/ImageIO.h>

#include "velmora-common/VelmoraStitcher.h"

namespace velmora_test {

// The centre is half the size, e.g. (100, 75) for 200x150; rotation = ry * rx, so pitch turns
// about x first and yaw about y after it.
RotatedSimpleCameraModel synthetic_camera(double yaw, double pitch, vw::Vector2i size, double fl) {
  constexpr double kPi = 3.14159265358979323846;
  RotatedSimpleCameraModel cam;
  cam.pixel_size = size;
  cam.center_pixel = vw::Vector2(size.x() / 2.0, size.y() / 2.0);
  cam.fl_in_pixels = fl;
  const double a = yaw * kPi / 180, b = pitch * kPi / 180;
  vw::Matrix3x3 ry, rx;
  ry << std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a);
  rx << 1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b);
  cam.rotation = ry * rx;
  return cam;
}

std::string SyntheticCameraGrid::name(int column, int row) const {
  return "pic" + std::to_string(column) + "_" + std::to_string(row) + ".png";
}

void add_synthetic_grid(VelmoraStitcher& stitcher, std::filesystem::path const& folder, SyntheticCameraGrid const& grid) {
  auto& layout = stitcher.m_image_layout;
  for (int k = 0; k < grid.columns; ++k)
    for (int y = 0; y < grid.rows; ++y) {
      const std::filesystem::path file = folder / grid.name(k, y);
      auto image = std::make_shared<VelmoraStitcherImage>(file);
      image->m_camera_model = synthetic_camera(grid.first_yaw + k * grid.yaw_step,
                                               (y - (grid.rows - 1) / 2.0) * grid.pitch_step, grid.size,
                                               grid.focal_length);
      if (grid.write_files) {
        vw::ImageView<vw::PixelRGBA<vw::uint8>> pic(grid.size.x(), grid.size.y());
        for (int v = 0; v < grid.size.y(); ++v)
          for (int u = 0; u < grid.size.x(); ++u)
            pic(u, v) = vw::PixelRGBA<vw::uint8>(vw::uint8(u), vw::uint8(v), vw::uint8(k * 20), 255);
        vw::write_image(file.string(), pic);
      }
      // Setting the size here means the layout never has to open the files.
      image->m_size = grid.size;
      layout.m_images.push_back(image);
    }
  layout.m_major_size = grid.rows;  // column-first: `rows` pictures per column
  layout.update_layout();
  if (layout.m_size != vw::Vector2i(grid.columns, grid.rows)) throw std::logic_error("synthetic grid laid out wrongly");
}

}  // namespace velmora_test
