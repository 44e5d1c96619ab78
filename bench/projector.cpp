// Output megapixels per second of the image projector, per core: one picture
// of 3000 x 2000 pixels rendered into 256 x 256 boxes of its spherical
// output, bilinear and Gaussian, then bilinear with vignetting correction,
// on 1 thread and on all hardware threads sharing the one const projector and
// source picture.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "velmora-common/ImageProjector.h"

namespace {

using Clock = std::chrono::steady_clock;

// Cuts the box into whole 256 x 256 tiles from its min corner and skips any strip narrower than
// 256 at the right or bottom. For example, a box 700 wide gives tile columns at x and x + 256 and
// drops the last 188 pixels. A box smaller than 256 either way gives no tiles.
std::vector<vw::BBox2i> tiles_of(vw::BBox2i const& box) {
  std::vector<vw::BBox2i> tiles;
  for (int y = box.min().y(); y + 256 <= box.max().y(); y += 256)
    for (int x = box.min().x(); x + 256 <= box.max().x(); x += 256) tiles.emplace_back(x, y, 256, 256);
  return tiles;
}

// Worker t takes tiles t, t + threads, t + 2·threads and so on, so each tile is rendered by one
// worker in every round. All workers only read the shared projector and source, and each renders
// into its own view. The result is output pixels over wall time, divided by the thread count, so
// perfect scaling keeps the figure equal to the one-thread value.
template <class InterpT>
double megapixels_per_second_per_core(ImageProjector const& projector, vw::ImageView<PixelRGBA8> const& source,
                                      std::vector<vw::BBox2i> const& tiles, InterpT const& interp, unsigned threads,
                                      int rounds) {
  std::atomic<long> checksum{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // One output view per worker, reused from tile to tile.
      vw::ImageView<PixelRGBA8> out;
      long sum = 0;
      for (int r = 0; r < rounds; ++r)
        for (std::size_t i = t; i < tiles.size(); i += threads) {
          projector.project_helper(source, out, tiles[i], interp);
          // Adding one pixel of each tile to a sum that is tested afterwards gives every rendering
          // a use.
          sum += out(128, 128).a();
        }
      // One atomic add per worker at the end, so workers share no writes while rendering.
      checksum += sum;
    });
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // For example, 100 tiles over 3 rounds give 100 × 65536 × 3 ≈ 19.7 megapixels.
  const double pixels = double(tiles.size()) * 256 * 256 * rounds;
  // Alpha values are never negative, so this never prints; it only reads the checksum.
  if (checksum.load() < 0) std::puts("");
  return pixels / seconds / 1e6 / threads;
}

}  // namespace

int main() {
  vw::set_debug_level(vw::WarningMessage);
  auto image = std::make_shared<VelmoraStitcherImage>("synthetic.png");
  RotatedSimpleCameraModel& cam = image->m_camera_model;
  cam.pixel_size = vw::Vector2i(3000, 2000);
  cam.center_pixel = vw::Vector2(1500, 1000);
  cam.fl_in_pixels = 2800;
  cam.k1 = -0.02;
  cam.rotation.setIdentity();
  // About the camera's own resolution: 2800 pixels per radian.
  const double ppr = 2800;
  // A whole sphere at about the camera's resolution: 2π·2800 ≈ 17593 by π·2800 ≈ 8796 output
  // pixels.
  auto projection = std::make_shared<SphericalProjection>(vw::Vector2(2 * M_PI * ppr, M_PI * ppr));
  vw::Cache cache(1);
  ImageProjector projector(image, vw::Vector2i(0, 0), projection, 1, 1 << 30, PhotometricStep(), cache);

  vw::ImageView<PixelRGBA8> source(3000, 2000);
  // The uint8 casts wrap x and y modulo 256, and x ^ y adds fine detail; alpha 255 keeps the
  // picture opaque.
  for (int y = 0; y < 2000; ++y)
    for (int x = 0; x < 3000; ++x) source(x, y) = PixelRGBA8(vw::uint8(x), vw::uint8(y), vw::uint8(x ^ y), 255);
  const auto tiles = tiles_of(projector.get_bbox());
  // hardware_concurrency may return 0, hence the floor of 1; on one thread both loop passes run on
  // 1 thread.
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  std::printf("projector: %zu output boxes of 256x256 over %dx%d source pixels\n", tiles.size(), source.cols(),
              source.rows());
  // init runs before any GaussianInterpolation is made, and cleanup at 610 after the last use.
  vw::GaussianInterpolation::init(0.8f, 2.5f);
  for (unsigned threads : {1u, all}) {
    const double b = megapixels_per_second_per_core(projector, source, tiles, vw::BilinearInterpolation(), threads, 3);
    const double g = megapixels_per_second_per_core(projector, source, tiles, vw::GaussianInterpolation(), threads, 3);
    std::printf("  %2u thread(s): bilinear %.1f MP/s per core, gaussian %.1f MP/s per core\n", threads, b, g);
  }
  vw::math::Vector<double, 0> coeffs(2);
  coeffs[0] = -0.3;
  coeffs[1] = 0.05;
  // This projector differs from the first only in its photometric step, so its bilinear figure
  // shows the cost of the correction.
  auto corrector = std::make_shared<VignetteCorrector>(nullptr, VignetteCurve(coeffs));
  ImageProjector vignetted(image, vw::Vector2i(0, 0), projection, 1, 1 << 30,
                           make_photometric_step(corrector, nullptr, nullptr), cache);
  for (unsigned threads : {1u, all}) {
    const double v = megapixels_per_second_per_core(vignetted, source, tiles, vw::BilinearInterpolation(), threads, 3);
    std::printf("  %2u thread(s): bilinear with vignetting correction %.1f MP/s per core\n", threads, v);
  }
  vw::GaussianInterpolation::cleanup();
  return 0;
}
