// Tiles per second written by the quadtree tile generator (JPEG encode
// included): a 4096 x 2048 in-memory picture cut into its 256-pixel pyramid.
// When Debian's libvips-tools is installed, "vips dzsave" cuts the same
// picture (read from a PNG file) for reference; it is not a dependency.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>
#include <vw/Mosaic/QuadTreeGenerator.h>

#include "common/RunProcess.h"

namespace {

long count_files(std::filesystem::path const& folder) {
  long files = 0;
  for (auto const& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) ++files;
  return files;
}

// The same pyramid by vips: 256-pixel tiles without overlap down to one
// tile, JPEG quality as ours. Reading the PNG is part of its time.
void vips_reference(std::string const& dir, vw::ImageView<vw::PixelRGBA<vw::uint8>> const& img) {
  const char* vips = "/usr/bin/vips";
  if (!std::filesystem::exists(vips)) {
    std::printf("vips dzsave: not installed (libvips-tools), no reference figure\n");
    return;
  }
  const std::string png = dir + "/picture.png";
  vw::write_image(png, img);
  const std::string quality = ".jpg[Q=" + std::to_string(vw::mosaic::QuadTreeGenerator::jpeg_quality) + "]";
  const auto start = std::chrono::steady_clock::now();
  {
    RunProcess child(vips, {"vips", "dzsave", png, dir + "/vips", "--tile-size", "256", "--overlap", "0",
                            "--depth", "onetile", "--suffix", quality},
                     {});
    char buffer[4096];
    for (int s; (s = child.wait()) != RunProcess::BOTH_ENDED;) child.read(RunProcess::Status(s), buffer, sizeof buffer);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long tiles = std::filesystem::exists(dir + "/vips_files") ? count_files(dir + "/vips_files") : 0;
  std::printf("vips dzsave: %ld tiles in %.2f s: %.0f tiles/s (reference)\n", tiles, seconds, tiles / seconds);
}

}  // namespace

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
  const long tiles = count_files(tmpl);
  std::printf("quadtree: %ld tiles of 256x256 (JPEG quality %d) in %.2f s: %.0f tiles/s on one thread\n", tiles,
              vw::mosaic::QuadTreeGenerator::jpeg_quality, seconds, tiles / seconds);
  vips_reference(tmpl, img);
  std::filesystem::remove_all(tmpl);
  return 0;
}
