// Tiles per second written by the quadtree tile generator (JPEG encode
// included): a 4096 x 2048 in-memory picture cut into its 256-pixel pyramid.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <vw/Core/Log.h>
#include <vw/Mosaic/QuadTreeGenerator.h>

int main() {
  vw::set_debug_level(vw::WarningMessage);
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench_quadtree_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  vw::ImageView<vw::PixelRGBA<vw::uint8>> img(4096, 2048);
  for (int y = 0; y < img.rows(); ++y)
    for (int x = 0; x < img.cols(); ++x)
      img(x, y) = vw::PixelRGBA<vw::uint8>(vw::uint8(x / 4), vw::uint8(y / 3), vw::uint8((x * y) >> 9), 255);
  vw::mosaic::QuadTreeGenerator gen(tmpl + "/tiles", img);
  gen.set_crop_images(false);
  gen.set_image_path_func(&vw::mosaic::QuadTreeGenerator::tiered_image_path);
  const auto start = std::chrono::steady_clock::now();
  gen.generate();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long tiles = 0;
  for (auto const& e : std::filesystem::recursive_directory_iterator(tmpl))
    if (e.is_regular_file()) ++tiles;
  std::printf("quadtree: %ld tiles of 256x256 (JPEG quality %d) in %.2f s: %.0f tiles/s on one thread\n", tiles,
              vw::mosaic::QuadTreeGenerator::jpeg_quality, seconds, tiles / seconds);
  std::filesystem::remove_all(tmpl);
  return 0;
}
