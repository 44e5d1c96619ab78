// Benchmark: a whole stitch of synthetic shoots, run through the
// velmora-stitch program built beside this one: wall time per stage, output
// megapixels per second, peak memory (overall and at the end of each stage)
// and CPU use per core; then, for the 4x8 shoots, the same shoot through
// Hugin's command-line pipeline (bench/hugin-pipeline; its tools are
// installed first when missing, outside the timed run) and the ratio of the
// two wall times. With both the
// 4x8 and the 8x16 shoot of 2000x1500 pictures, the growth of peak memory
// per output megapixel between them.
//
// Shoots (rendered once into $VELMORA_BENCH_SHOOTS, default
// /tmp/velmora-bench-shoots, with tests/support/render_shoot.py from the
// world photo in tests/support/world):
//   medium: 4x8 pictures of 1024x768, row-first, strong distortion
//   large:  4x8 pictures of 2000x1500, same grid
//   huge:   8x16 pictures of 2000x1500, same settings
// Usage: bench_stitch [--no-hugin] [medium|large|huge]...   (all by default)
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchShoots.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path stitch = self.parent_path().parent_path() / "tools" / "velmora-stitch";
  const fs::path pipeline = fs::path(VELMORA_BENCH_SOURCE_DIR) / "hugin-pipeline";
  std::vector<bench::Shoot> all = {{"medium", "1024x768"}, {"large", "2000x1500"}, {"huge", "2000x1500", 8, 16}};
  std::vector<bench::Shoot> chosen;
  bool hugin = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-hugin") hugin = false;
    for (auto const& s : all)
      if (s.name == argv[i]) chosen.push_back(s);
  }
  if (chosen.empty()) chosen = all;
  // The reference's tools, installed before anything is timed.
  if (hugin && bench::run({"/bin/bash", pipeline.string(), "--install"}).status != 0) {
    std::printf("Hugin's tools could not be installed: no Hugin comparison\n");
    hugin = false;
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::pair<double, double>> peaks;  // (output megapixels, peak MiB) of the 2000x1500 shoots

  for (auto const& shoot : chosen) {
    const std::optional<fs::path> rendered = bench::rendered_shoot(shoot);
    if (!rendered) return 1;
    const fs::path dir = *rendered;
    const std::vector<std::string> pictures = bench::shoot_pictures(dir);
    std::vector<std::string> args = {stitch.string(), "--ncols", std::to_string(shoot.cols), "--rowfirst",
                                     "--downward", "--rightward", "--save-as",
                                     (dir / "bench.velmora").string(), "--images"};
    args.insert(args.end(), pictures.begin(), pictures.end());
    fs::remove_all(dir / "bench.data");
    const bench::Outcome r = bench::run(args);
    if (r.status != 0) {
      std::printf("%s: velmora-stitch failed (status %d)\n%s", shoot.name.c_str(), r.status, r.output.c_str());
      return 1;
    }
    std::smatch m;
    const std::string panorama = bench::find_line(r.output, "Panorama: ");
    double megapixels = 0;
    if (std::regex_search(panorama, m, std::regex(R"(\(([0-9.]+) megapixels\))"))) megapixels = std::stod(m[1]);
    std::printf("%s (%dx%d of %s): %s\n", shoot.name.c_str(), shoot.rows, shoot.cols, shoot.size.c_str(),
                panorama.c_str());
    std::printf("  stage wall times (s): %s\n", bench::find_line(r.output, "Stage times (s): ").c_str());
    std::printf("  peak memory at the end of each stage (MiB): %s\n",
                bench::find_line(r.output, "Stage peak memory (MiB): ").c_str());
    std::printf("  wall %.2f s, %.2f output megapixels/s, peak memory %.0f MiB, CPU %.0f%% of %u cores\n", r.wall,
                megapixels / r.wall, r.peak_kib / 1024.0, 100.0 * r.cpu / r.wall / cores, cores);
    if (shoot.size == "2000x1500") peaks.push_back({megapixels, r.peak_kib / 1024.0});
    if (peaks.size() == 2 && peaks[1].first != peaks[0].first)
      std::printf("peak memory growth from 4x8 to 8x16: %.2f MiB per output megapixel (goal: at most 3 MB)\n",
                  (peaks[1].second - peaks[0].second) / (peaks[1].first - peaks[0].first));
    if (!hugin || shoot.rows != 4) continue;

    std::vector<std::string> reference = {"/bin/bash", pipeline.string(), (dir / "hugin").string()};
    reference.insert(reference.end(), pictures.begin(), pictures.end());
    const bench::Outcome h = bench::run(reference);
    if (h.status != 0) {
      std::printf("  Hugin pipeline failed (status %d); no ratio\n", h.status);
      continue;
    }
    std::printf("  Hugin pipeline: wall %.2f s, peak memory %.0f MiB, CPU %.0f%% of %u cores\n", h.wall,
                h.peak_kib / 1024.0, 100.0 * h.cpu / h.wall / cores, cores);
    std::printf("  Velmora is %.1f times faster end to end (goal: at least 10)\n", h.wall / r.wall);
  }
  return 0;
}
