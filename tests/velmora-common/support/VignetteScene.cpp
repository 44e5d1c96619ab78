/*
 * Supplies vignette-test fixtures and a scene. LogCapture redirects the image library's log, and
 * TempFolderTest provides a folder that is removed afterwards. make_vignetted_grid renders each
 * picture by sampling scene_luminance along every pixel's ray and multiplying by the radial
 * falloff 1 + c0 r² + c1 r⁴. It writes the result as a grey PNG and appends the picture to the
 * layout. render_vignette_block then reads that layout and the stitcher's pixels per radian, so it
 * must come after the grid is made.
 */
#include "VignetteScene.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/FileIO/ImageIO.h>

#include "SyntheticCameraGrid.h"

namespace velmora_test {

LogCapture::LogCapture() { vw::set_output_stream(stream); }
// The destructor sends output to std::cout, not to whatever stream was set before.
LogCapture::~LogCapture() { vw::set_output_stream(std::cout); }

void TempFolderTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vignette_XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, hence the writable buffer. A null return fails the test.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  m_dir = tmpl;
}
void TempFolderTest::TearDown() { std::filesystem::remove_all(m_dir); }

VignettePoint make_sample(int x, int y, float radius, float luminance, float alpha, vw::PixelRGB<vw::uint8> rgb) {
  VignettePoint p;
  p.m_gridloc = VignetteGridLoc(x, y);
  p.m_radius = radius;
  p.m_luminance = luminance;
  p.m_alpha = alpha;
  p.m_rgb = rgb;
  return p;
}

double scene_luminance(vw::Vector3 const& d) {
  const double lon = std::atan2(d.x(), d.z());
  const double lat = std::atan2(-d.y(), std::hypot(d.x(), d.z()));
  // The sine term spans ±0.2 and the cosine term ±0.15, which bounds luminance to 0.15 … 0.85.
  return 0.5 + 0.2 * std::sin(3 * lon + 0.5) * std::cos(2 * lat) + 0.15 * std::cos(5 * lat + lon);
}

void make_vignetted_grid(VelmoraStitcher& stitcher, std::filesystem::path const& dir,
                         VignetteSceneOptions const& o) {
  auto& layout = stitcher.m_image_layout;
  // r is measured against half the shorter side. For 256 x 192, half = 96, so the short edge has
  // r² = 1 and a = 0.775. The corner has r² ≈ 2.78 and a ≈ 0.25.
  const double hw = o.size.x() / 2.0, hh = o.size.y() / 2.0, half = std::min(hw, hh);
  for (int k = 0; k < o.columns; ++k)
    for (int y = 0; y < o.rows; ++y) {
      const auto file = dir / ("vig" + std::to_string(k) + "_" + std::to_string(y) + ".png");
      auto image = o.make_image ? o.make_image(file) : std::make_shared<VelmoraStitcherImage>(file);
      image->m_camera_model =
          synthetic_camera(o.first_pan + k * o.column_step, ((o.rows - 1) / 2.0 - y) * o.row_step, o.size, o.focal_length);
      vw::ImageView<vw::PixelRGB<vw::uint8>> pic(o.size.x(), o.size.y());
      for (int v = 0; v < o.size.y(); ++v)
        for (int u = 0; u < o.size.x(); ++u) {
          const double r2 = ((u - hw) * (u - hw) + (v - hh) * (v - hh)) / (half * half);
          const double a = 1 + o.c0 * r2 + o.c1 * r2 * r2;
          const double l = scene_luminance(image->m_camera_model.pixel_to_vector(vw::Vector2(u, v))) * a;
          // The vignetted luminance is scaled to 0 … 255, clamped and rounded, then stored in all
          // three channels.
          const auto g = vw::uint8(std::lround(std::clamp(255 * l, 0.0, 255.0)));
          pic(u, v) = vw::PixelRGB<vw::uint8>(g, g, g);
        }
      vw::write_image(file.string(), pic);
      image->m_size = o.size;
      image->m_metadata.m_exif_width.set_value(o.size.x());
      image->m_metadata.m_exif_height.set_value(o.size.y());
      layout.m_images.push_back(image);
    }
  // Rows are the major size because y is the inner loop, giving column-first order.
  layout.m_major_size = o.rows;
  layout.update_layout();
  // Pixels per radian equals the focal length, so at subsample 1 the projection scale matches the
  // pictures'.
  stitcher.m_pixels_per_radian = o.focal_length;
}

RenderedBlock render_vignette_block(VelmoraStitcher& stitcher, VignetteSceneOptions const& o, int s, bool trust_all,
                                    int style) {
  RenderedBlock r;
  r.projector = std::make_shared<VelmoraProjector>(stitcher, nullptr, nullptr, 0);
  const vw::Vector2i size = stitcher.projection_size(s);
  (void)o;
  r.projector->generate_image_projector_grid(
      std::make_shared<OffsetSphericalProjection>(vw::Vector2(size.x(), size.y()), vw::Vector2(0, 0)), s, s);
  r.block = std::make_shared<VignetteBlock>(r.projector->get_output_bounds(), stitcher.m_image_layout.m_size, -1, -1,
                                            trust_all, style);
  r.block->add_projector_images(*r.projector, s, nullptr, vw::ProgressCallback::dummy_instance());
  return r;
}

}  // namespace velmora_test
