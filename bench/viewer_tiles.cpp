// Viewer tiles built per second by CreateTile::generateTile on one thread:
// read a 256-pixel JPEG tile, build its sphere patch (10 x 10 vertices in
// triangle strips) and its texture. The pager builds four tiles per
// refinement, so a tile should take 5 ms or less. Also prints the reading
// alone, to show where the time goes.
//   bench_viewer_tiles [SECONDS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

#include "TileImages.h"
#include "uploader/CreateTile.h"
#include "uploader/QuadTreeReader.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileStatusSet.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs f on the tiles in turn for about `seconds`; returns tiles per second.
template <class F>
double rate(std::vector<TileIndex> const& tiles, double seconds, F f) {
  long n = 0;
  const Clock::time_point start = Clock::now();
  double elapsed = 0;
  do {
    for (TileIndex const& t : tiles) f(t);
    n += long(tiles.size());
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return n / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const fs::path dir = fs::temp_directory_path() / ("bench_viewer_tiles_" + std::to_string(getpid()));
  // A gigapixel-class pyramid: 40000 x 20000 of an 80000 x 40000 sphere.
  const QuadTreeInfo info(vw::BBox2i(20000, 10000, 40000, 20000), vw::Vector2i(80000, 40000), 256,
                          (dir / "tiles").string(), "jpg");
  const int level = info.m_nlevels - 1;
  std::vector<TileIndex> tiles;
  for (int i = 0; i < 16; ++i) {
    const TileIndex t(40 + i % 4, 30 + i / 4, level);
    const fs::path file = info.compute_tile_filename(t.x, t.y, t.level);
    fs::create_directories(file.parent_path());
    vw::write_image(file.string(), textured_tile(i));
    tiles.push_back(t);
  }
  QuadTreeReader reader(std::make_shared<TileStatusSet>(info, 0));
  // The log lines of every tile are written, as in the program, but not shown.
  std::ofstream no_log("/dev/null");
  vw::set_output_stream(no_log);

  long built = 0;
  const double read_rate = rate(tiles, seconds, [&](TileIndex const& t) {
    built += reader.get_vw_image(t.x, t.y, t.level).cols() > 0;
  });
  const double tile_rate = rate(tiles, seconds, [&](TileIndex const& t) {
    built += CreateTile::generateTile(reader, t) != nullptr;
  });
  vw::set_output_stream(std::cout);
  fs::remove_all(dir);
  if (built == 0) {
    std::fprintf(stderr, "no tile was built\n");
    return 1;
  }
  std::printf("viewer tiles, one thread, 256-pixel JPEG tiles of a %d-level pyramid:\n", info.m_nlevels);
  std::printf("  read only:     %8.0f tiles/s  (%.3f ms per tile)\n", read_rate, 1000.0 / read_rate);
  std::printf("  generateTile:  %8.0f tiles/s  (%.3f ms per tile; target 5 ms)\n", tile_rate, 1000.0 / tile_rate);
  return 0;
}
