// Benchmark: picture intake of the stitcher window, the road of Add Images
// without the dialog: 300 pictures of 1024x768 with EXIF thumbnails read in
// parallel and placed in the picture grid. Wall time and pictures per second
// with one worker per physical processor and with one worker, and how many
// pictures were read from their EXIF thumbnail alone (no decode of the
// picture itself).
//
// The shoot (10 x 30 pictures) is rendered once into
// $VELMORA_BENCH_SHOOTS/intake (default /tmp/velmora-bench-shoots) with
// tests/support/render_shoot.py. The file cache is warmed by a first untimed
// intake, so the figures are decoding and placing, not the disk.
//
// Usage: bench_intake [repetitions]   (3 by default; the best run is shown)
#include <QApplication>
#include <QStringList>
#include <vw/Core/Log.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/Global.h"
#include "common/SystemUtils.h"
#include "uploader/PictureIntake.h"
#include "uploader/ThumbnailGrid.h"
#include "velmora-common/ImageLayout.h"

namespace fs = std::filesystem;

namespace {

struct Result {
  double seconds = 0;
  int placed = 0;
  int from_exif = 0;
};

Result intake(QStringList const& paths, int threads) {
  global::max_num_threads = threads;
  ImageLayout layout;
  ThumbnailGrid grid(layout);
  IntakeDialogs dialogs;
  dialogs.warning = [](QString const&, QString const&, QStringList const&) { return 0; };
  dialogs.open_file = [](QString const&, QString const&, QString const&) { return QString(); };
  PictureIntake picture_intake(grid, dialogs, [] { return QString(); });
  auto const start = std::chrono::steady_clock::now();
  picture_intake.add_images_with_dialog(paths);
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.placed = layout.num_images();
  // Opening the picture itself records its size; the EXIF road never does.
  for (auto const& p : layout.m_images) r.from_exif += p->m_size.x() == 0 ? 1 : 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  vw::set_debug_level(0);
  int const repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  fs::path const support = fs::path(VELMORA_BENCH_SOURCE_DIR).parent_path() / "tests" / "support";
  char const* env = std::getenv("VELMORA_BENCH_SHOOTS");
  fs::path const dir = fs::path(env ? env : "/tmp/velmora-bench-shoots") / "intake";
  if (!fs::exists(dir / "images.txt")) {
    std::string const command = "/usr/bin/python3 '" + (support / "render_shoot.py").string() + "' '" +
                                (support / "world" / "world-elephants.jpg").string() + "' '" + dir.string() +
                                "' --rows 10 --cols 30 --size 1024x768 --source-hfov 200 --quality 90 --seed 7"
                                " > /dev/null";
    if (std::system(command.c_str()) != 0) {
      std::printf("rendering the shoot failed\n");
      return 1;
    }
  }
  QStringList paths;
  std::ifstream list(dir / "images.txt");
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) paths << QString::fromStdString((dir / line).string());

  int const cores = num_cpus();
  intake(paths, cores);  // warms the file cache
  std::printf("intake of %d pictures of 1024x768 with EXIF thumbnails into the grid (best of %d):\n",
              int(paths.size()), repetitions);
  std::vector<int> workers{cores};
  if (cores > 1) workers.push_back(1);
  std::vector<double> best_seconds;
  for (int threads : workers) {
    Result best;
    for (int i = 0; i < repetitions; ++i) {
      Result r = intake(paths, threads);
      if (i == 0 || r.seconds < best.seconds) best = r;
    }
    best_seconds.push_back(best.seconds);
    std::printf("  %2d worker%s: %6.3f s, %7.1f pictures/s, %d placed, %d from the EXIF thumbnail alone\n", threads,
                threads == 1 ? " " : "s", best.seconds, best.placed / best.seconds, best.placed, best.from_exif);
  }
  if (best_seconds.size() == 2)
    std::printf("  speed-up on %d workers: %.2f\n", cores, best_seconds[1] / best_seconds[0]);
  return 0;
}
