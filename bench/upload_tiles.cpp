// Upload tile pyramid + JPEG tile encoder + CRC-32 on one core: a synthetic
// image is fed row by row as the single-image intake does; every finished
// tile is encoded and summed. Prints tiles/s, megapixels/s and peak memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "PeakMemory.h"
#include "libupload/Crc32.h"
#include "libupload/JpegTranslator.h"
#include "libupload/QuadTree.h"

namespace {

struct EncodingConsumer : velmora::TileConsumer {
  velmora::JpegTranslator translator;
  unsigned tiles = 0;
  unsigned long long bytes = 0;
  unsigned long crc = 0;
  void receive_tile(velmora::TileCoordinate const&, velmora::Tile const* tile) override {
    unsigned len = 0;
    void* data = translator.translate(tile, &len);
    crc ^= velmora::Crc32_ComputeBuf(data, len, 0);
    translator.free(data);
    ++tiles;
    bytes += len;
  }
};

void run(unsigned width, unsigned height) {
  EncodingConsumer consumer;
  velmora::QuadTree tree(&consumer, width, height, 256);
  std::vector<velmora::Pixel> row(width);
  auto const start = std::chrono::steady_clock::now();
  for (unsigned y = 0; y < height; ++y) {
    // A smooth picture with some texture, roughly like a photograph.
    for (unsigned x = 0; x < width; ++x) {
      unsigned const t = (x * 7 + y * 13) ^ (x * y >> 6);
      row[x] = velmora::Pixel(static_cast<std::uint8_t>(x / 37 + (t & 15)),
                              static_cast<std::uint8_t>(y / 23 + (t >> 4 & 15)),
                              static_cast<std::uint8_t>((x + y) / 41), 255);
    }
    velmora::PixelGroup group(y, 0);
    group.add_pixels(row.data(), width);
    tree.integrate_pixels(group);
  }
  double const seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double const megapixels = static_cast<double>(width) * height / 1e6;
  std::printf("%ux%u (%.1f MP): %u tiles, %.1f MB of JPEG in %.2f s: %.1f tiles/s, %.2f MP/s, "
              "peak RSS %.0f MiB (crc %08lx)\n",
              width, height, megapixels, consumer.tiles, consumer.bytes / 1e6, seconds,
              consumer.tiles / seconds, megapixels / seconds, peak_rss_kib() / 1024.0,
              consumer.crc);
}

}  // namespace

int main() {
  run(8192, 4096);
  run(50000, 1024);
  return 0;
}
