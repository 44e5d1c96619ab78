// Throughput of the multi-band blend: two overlapping 8-bit RGBA pictures,
// each turned into a 4-level masked Laplacian pyramid, summed into one
// in-memory composite over their union and collapsed. Runs on one thread;
// prints megapixels of output (and of source) per second per core.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include <malloc.h>

#include <vw/Core/Log.h>
#include <vw/Core/Stopwatch.h>

#include "velmora-common/FastImageComposite.h"

namespace {

using Px8 = vw::PixelRGBA<vw::uint8>;
using Composite = vw::mosaic::MemoryImageComposite<>;

constexpr int kCols = 2048, kRows = 1536, kOverlap = 512, kLevels = 4, kScale = 16384, kRuns = 5;

vw::ImageView<Px8> picture(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 255);
  vw::ImageView<Px8> im(kCols, kRows);
  for (int y = 0; y < kRows; ++y)
    for (int x = 0; x < kCols; ++x) {
      const auto v = vw::uint8(d(rng));
      im(x, y) = Px8(v, vw::uint8((x + y) & 255), vw::uint8(x & 255), 255);
    }
  return im;
}

}  // namespace

int main(int argc, char** argv) {
  vw::set_debug_level(vw::WarningMessage);  // keep the per-call log lines out of the timing
  // With "reuse" as argument, freed level buffers stay in the heap, so the
  // runs after the first measure the arithmetic rather than the kernel's
  // first-touch page faults on fresh buffers.
  if (argc > 1 && std::string(argv[1]) == "reuse") {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  const vw::ImageView<Px8> a = picture(1), b = picture(2);
  vw::ImageView<vw::uint8> ma(kCols, kRows), mb(kCols, kRows);
  const int seam = kCols - kOverlap / 2;  // b starts at kCols - kOverlap
  for (int y = 0; y < kRows; ++y)
    for (int x = 0; x < kCols; ++x) {
      ma(x, y) = x < seam ? 255 : 0;
      mb(x, y) = x + kCols - kOverlap < seam ? 0 : 255;
    }
  const vw::BBox2i box_a(0, 0, kCols, kRows), box_b(kCols - kOverlap, 0, kCols, kRows);
  vw::BBox2i out_box = box_a;
  out_box.grow(box_b);

  double best = 1e30;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    Composite composite(kLevels, out_box, kScale);
    {
      Composite::pyramid_type p;
      Composite::generate_source_pyramid(box_a, a, ma, kLevels, kScale, p);
      composite.add_to_output_pyramid(p);
    }
    {
      Composite::pyramid_type p;
      Composite::generate_source_pyramid(box_b, b, mb, kLevels, kScale, p);
      composite.add_to_output_pyramid(p);
    }
    vw::ImageView<Px8> out;
    composite.collapse_pyramid(out);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  const double out_mp = double(out_box.width()) * out_box.height() / 1e6;
  const double src_mp = 2.0 * kCols * kRows / 1e6;
  std::printf("blend: %d levels, two %dx%d pictures overlapping %d columns, best of %d runs: %.3f s\n", kLevels,
              kCols, kRows, kOverlap, kRuns, best);
  std::printf("blend: %.1f output MP/s per core, %.1f source MP/s per core\n", out_mp / best, src_mp / best);
  std::printf("%s", vw::global_stopwatch_set().report().c_str());
  return 0;
}
