// Benchmark: a whole stitch of synthetic shoots, run through the
// velmora-stitch program built beside this one: wall time per stage, output
// megapixels per second, peak memory (overall and at the end of each stage)
// and CPU use per core; then, for the 4x8 shoots, the same shoot through
// Hugin's command-line pipeline (bench/hugin-pipeline, which installs its
// tools when missing) and the ratio of the two wall times. With both the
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
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Shoot {
  std::string name;
  std::string size;
  int rows = 4, cols = 8;
};

struct Outcome {
  int status = -1;
  std::string output;
  double wall = 0, cpu = 0;
  long peak_kib = 0;
};

// Runs argv with stdout captured; the child's peak memory and CPU time come
// from wait4, so nothing of the benchmark itself is counted.
Outcome run(std::vector<std::string> const& args) {
  Outcome o;
  int fds[2];
  if (pipe(fds) != 0) return o;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);  // the progress bars
    if (null >= 0) dup2(null, STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) o.output.append(buf, std::size_t(n));
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  o.peak_kib = usage.ru_maxrss;
  return o;
}

std::string find_line(std::string const& text, std::string const& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path stitch = self.parent_path().parent_path() / "tools" / "velmora-stitch";
  const fs::path pipeline = fs::path(VELMORA_BENCH_SOURCE_DIR) / "hugin-pipeline";
  const fs::path shoot_support = fs::path(VELMORA_BENCH_SOURCE_DIR).parent_path() / "tests" / "support";
  const char* env = std::getenv("VELMORA_BENCH_SHOOTS");
  const fs::path shoots = env ? env : "/tmp/velmora-bench-shoots";
  std::vector<Shoot> all = {{"medium", "1024x768"}, {"large", "2000x1500"}, {"huge", "2000x1500", 8, 16}};
  std::vector<Shoot> chosen;
  bool hugin = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-hugin") hugin = false;
    for (auto const& s : all)
      if (s.name == argv[i]) chosen.push_back(s);
  }
  if (chosen.empty()) chosen = all;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::pair<double, double>> peaks;  // (output megapixels, peak MiB) of the 2000x1500 shoots

  for (auto const& shoot : chosen) {
    const fs::path dir = shoots / shoot.name;
    if (!fs::exists(dir / "images.txt")) {
      const Outcome r = run({"/usr/bin/python3", (shoot_support / "render_shoot.py").string(),
                             (shoot_support / "world" / "world-elephants.jpg").string(), dir.string(),
                             "--source-hfov", "100", "--overlap", "0.3", "--exposure-stops", "1", "--noise", "1.0",
                             "--quality", "92", "--rows", std::to_string(shoot.rows), "--cols",
                             std::to_string(shoot.cols), "--size", shoot.size, "--k1", "0.3",
                             "--vignette", "0.12,0.01", "--rowfirst", "--seed", "102"});
      if (r.status != 0) {
        std::printf("%s: rendering the shoot failed\n", shoot.name.c_str());
        return 1;
      }
    }
    std::vector<std::string> pictures;
    std::ifstream list(dir / "images.txt");
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) pictures.push_back((dir / line).string());
    std::vector<std::string> args = {stitch.string(), "--ncols", std::to_string(shoot.cols), "--rowfirst",
                                     "--downward", "--rightward", "--save-as",
                                     (dir / "bench.velmora").string(), "--images"};
    args.insert(args.end(), pictures.begin(), pictures.end());
    fs::remove_all(dir / "bench.data");
    const Outcome r = run(args);
    if (r.status != 0) {
      std::printf("%s: velmora-stitch failed (status %d)\n%s", shoot.name.c_str(), r.status, r.output.c_str());
      return 1;
    }
    std::smatch m;
    const std::string panorama = find_line(r.output, "Panorama: ");
    double megapixels = 0;
    if (std::regex_search(panorama, m, std::regex(R"(\(([0-9.]+) megapixels\))"))) megapixels = std::stod(m[1]);
    std::printf("%s (%dx%d of %s): %s\n", shoot.name.c_str(), shoot.rows, shoot.cols, shoot.size.c_str(),
                panorama.c_str());
    std::printf("  stage wall times (s): %s\n", find_line(r.output, "Stage times (s): ").c_str());
    std::printf("  peak memory at the end of each stage (MiB): %s\n",
                find_line(r.output, "Stage peak memory (MiB): ").c_str());
    std::printf("  wall %.2f s, %.2f output megapixels/s, peak memory %.0f MiB, CPU %.0f%% of %u cores\n", r.wall,
                megapixels / r.wall, r.peak_kib / 1024.0, 100.0 * r.cpu / r.wall / cores, cores);
    if (shoot.size == "2000x1500") peaks.push_back({megapixels, r.peak_kib / 1024.0});
    if (peaks.size() == 2 && peaks[1].first != peaks[0].first)
      std::printf("peak memory growth from 4x8 to 8x16: %.2f MiB per output megapixel (goal: at most 3 MB)\n",
                  (peaks[1].second - peaks[0].second) / (peaks[1].first - peaks[0].first));
    if (!hugin || shoot.rows != 4) continue;

    std::vector<std::string> reference = {"/bin/bash", pipeline.string(), (dir / "hugin").string()};
    reference.insert(reference.end(), pictures.begin(), pictures.end());
    const Outcome h = run(reference);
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
