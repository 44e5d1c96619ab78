// Export of a finished pyramid to one image file: megapixels per second and
// peak memory for TIFF and Photoshop RAW. The synthetic panorama is 20000 x
// 10000 pixels (200 megapixels, 3160 tiles of 256 pixels); its tile files are
// hard links to 16 textured JPEG tiles, so that the decoder has real work.
// Each format runs in a process of its own, so that its peak memory is its
// own; memory must stay near one band (width x 256 x 3 bytes) and one tile.
//   bench_export [WIDTH HEIGHT]
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>

#include "PeakMemory.h"
#include "TileImages.h"
#include "uploader/ExportToImageThread.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileStatusSet.h"

namespace fs = std::filesystem;

namespace {

// Runs one export in this process and prints its figures.
int run_export(QuadTreeInfo const& info, std::string const& kind, fs::path const& dir) {
  int argc = 1;
  char name[] = "bench_export";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  // The job threads' statistics lines would bury the figures.
  std::ofstream quiet("/dev/null");
  vw::set_output_stream(quiet);
  const long before_kib = peak_rss_kib();
  auto set = std::make_shared<TileStatusSet>(info, 0);
  std::unique_ptr<ExportToImageThread> thread;
  std::string file = (dir / "pano").string();
  if (kind == "TIFF") {
    thread = std::make_unique<ExportToTiffThread>();
    file += ".tif";
  } else {
    thread = std::make_unique<ExportToRawThread>();
    file = ExportToRawThread::munge_filename(file + ".raw", info);
  }
  bool aborted = false;
  QObject::connect(thread.get(), &ExportToImageThread::aborted, [&] { aborted = true; });
  const auto start = std::chrono::steady_clock::now();
  thread->start(file, set);
  thread->wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  QCoreApplication::processEvents();
  const double megapixels = double(info.m_bounding_box.width()) * info.m_bounding_box.height() / 1e6;
  const double band_mib = double(info.m_bounding_box.width()) * 256 * 3 / (1 << 20);
  std::printf("%-4s %.0f MP in %.1f s: %.1f MP/s, peak memory %.1f MiB above the start (one band is %.1f MiB), "
              "file %.0f MiB%s\n",
              kind.c_str(), megapixels, seconds, megapixels / seconds, (peak_rss_kib() - before_kib) / 1024.0,
              band_mib, fs::exists(file) ? fs::file_size(file) / double(1 << 20) : 0.0,
              aborted ? " (ABORTED)" : "");
  std::fflush(stdout);
  fs::remove(file);
  return aborted ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int width = argc > 2 ? std::atoi(argv[1]) : 20000;
  const int height = argc > 2 ? std::atoi(argv[2]) : 10000;
  vw::set_debug_level(vw::WarningMessage);
  const fs::path dir = fs::temp_directory_path() / ("bench_export_" + std::to_string(getpid()));
  const QuadTreeInfo info(vw::BBox2i(0, 0, width, height), vw::Vector2i(2 * width, height), 256,
                          (dir / "tiles").string(), "jpg");
  const int level = info.m_nlevels - 1;
  const vw::Vector2i tiles = info.valid_tiles_at_level(level);
  fs::create_directories(dir);
  for (int i = 0; i < 16; ++i) vw::write_image((dir / ("seed" + std::to_string(i) + ".jpg")).string(), textured_tile(i));
  for (int y = 0; y < tiles.y(); ++y)
    for (int x = 0; x < tiles.x(); ++x) {
      const fs::path tile = info.compute_tile_filename(x, y, level);
      fs::create_directories(tile.parent_path());
      fs::create_hard_link(dir / ("seed" + std::to_string((x * 7 + y) % 16) + ".jpg"), tile);
    }
  int failures = 0;
  for (const char* kind : {"RAW", "TIFF"}) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) std::_Exit(run_export(info, kind, dir));
    int status = 0;
    waitpid(child, &status, 0);
    failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  fs::remove_all(dir);
  return failures ? 1 : 0;
}
