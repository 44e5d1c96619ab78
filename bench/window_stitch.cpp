// Benchmark: the medium shoot (4x8 pictures of 1024x768) stitched by the
// velmora program through its window, unattended ("--batch-mode
// --stitch-quit"; with "--xvfb" when there is no X display), against the
// same shoot through velmora-stitch: wall time per stage from the engine's
// stopwatches, and the rest of the wall time (start-up, intake, saving,
// shut-down) for each. Runs alternate, three of each by default; the figures
// are medians. Vignette correction is off in both, since the window's batch
// mode turns it off for the shoot's differing exposures.
// Usage: bench_window_stitch [repetitions]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "BenchShoots.h"

namespace fs = std::filesystem;

namespace {

const char* const kStages[] = {"align", "project_pass1", "blend_pass1", "project_pass2", "blend_pass2"};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Stage seconds from the stopwatch block a stitch writes into its log
// ("  VelmoraStitcher::align: 0.463229 s, ...").
std::map<std::string, double> stage_seconds_from_log(std::string const& log) {
  std::map<std::string, double> seconds;
  for (char const* stage : kStages) {
    std::smatch m;
    const std::regex line("\\n  VelmoraStitcher::" + std::string(stage) + ": ([0-9.]+) s");
    if (std::regex_search(log, m, line)) seconds[stage] = std::stod(m[1]);
  }
  return seconds;
}

// Stage seconds from velmora-stitch's summary line ("align=0.80 ... total=").
std::map<std::string, double> stage_seconds_from_summary(std::string const& output) {
  static const std::pair<char const*, char const*> kKeys[] = {{"align", "align"},
                                                              {"project1", "project_pass1"},
                                                              {"blend1", "blend_pass1"},
                                                              {"project2", "project_pass2"},
                                                              {"blend2", "blend_pass2"}};
  const std::string line = bench::find_line(output, "Stage times (s): ");
  std::map<std::string, double> seconds;
  for (auto const& [key, stage] : kKeys) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(std::string("\\b") + key + "=([0-9.]+)"))) seconds[stage] = std::stod(m[1]);
  }
  return seconds;
}

std::string read_logs(fs::path const& data) {
  std::string text;
  for (auto const& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("log", 0) != 0 || entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path());
    std::stringstream buffer;
    buffer << in.rdbuf();
    text += buffer.str();
  }
  return text;
}

struct Figures {
  std::vector<double> wall;
  std::map<std::string, std::vector<double>> stages;
  std::vector<double> rest;  // wall time outside the stages
};

void add(Figures& f, double wall, std::map<std::string, double> const& stages) {
  double sum = 0;
  for (auto const& [stage, s] : stages) {
    f.stages[stage].push_back(s);
    sum += s;
  }
  f.wall.push_back(wall);
  f.rest.push_back(wall - sum);
}

void print(char const* name, Figures const& f) {
  std::printf("  %-34s wall %.2f s;", name, median(f.wall));
  for (char const* stage : kStages) {
    auto it = f.stages.find(stage);
    std::printf(" %s %.2f", stage, it == f.stages.end() ? 0.0 : median(it->second));
  }
  std::printf("; outside the stages %.2f s\n", median(f.rest));
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path build = self.parent_path().parent_path();
  const fs::path stitch = build / "tools" / "velmora-stitch";
  const fs::path velmora = build / "uploader" / "velmora";
  const bench::Shoot shoot{"medium", "1024x768"};
  const std::optional<fs::path> rendered = bench::rendered_shoot(shoot);
  if (!rendered) return 1;
  const fs::path dir = *rendered;
  const std::vector<std::string> pictures = bench::shoot_pictures(dir);
  const std::vector<std::string> grid = {"--ncols", std::to_string(shoot.cols), "--rowfirst", "--downward",
                                         "--rightward", "--no-vignette-correction"};

  Figures window, driver;
  for (int i = 0; i < repetitions; ++i) {
    std::vector<std::string> args = {velmora.string()};
    if (!std::getenv("DISPLAY")) args.push_back("--xvfb");
    args.insert(args.end(), {"--batch-mode", "--save-as", (dir / "window.velmora").string()});
    args.insert(args.end(), grid.begin(), grid.end());
    args.push_back("--stitch-quit");
    args.push_back("--images");
    args.insert(args.end(), pictures.begin(), pictures.end());
    fs::remove_all(dir / "window.data");
    fs::remove(dir / "window.velmora");
    const bench::Outcome w = bench::run(args);
    if (w.status != 0) {
      std::printf("velmora failed (status %d)\n%s", w.status, w.output.c_str());
      return 1;
    }
    add(window, w.wall, stage_seconds_from_log(read_logs(dir / "window.data")));

    args = {stitch.string(), "--save-as", (dir / "driver.velmora").string()};
    args.insert(args.end(), grid.begin(), grid.end());
    args.push_back("--images");
    args.insert(args.end(), pictures.begin(), pictures.end());
    fs::remove_all(dir / "driver.data");
    fs::remove(dir / "driver.velmora");
    const bench::Outcome d = bench::run(args);
    if (d.status != 0) {
      std::printf("velmora-stitch failed (status %d)\n%s", d.status, d.output.c_str());
      return 1;
    }
    add(driver, d.wall, stage_seconds_from_summary(d.output));
  }
  std::printf("medium shoot (4x8 of 1024x768), median of %d alternating runs:\n", repetitions);
  print("velmora --batch-mode --stitch-quit", window);
  print("velmora-stitch", driver);
  std::printf("  the window program takes %+.1f%% of velmora-stitch's wall time\n",
              100.0 * (median(window.wall) / median(driver.wall) - 1.0));
  return 0;
}
