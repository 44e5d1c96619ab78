// What the whole-stitch benchmarks share: the synthetic shoots (rendered
// once into $VELMORA_BENCH_SHOOTS, default /tmp/velmora-bench-shoots, with
// tests/support/render_shoot.py from the world photo in tests/support/world)
// and a child-process runner that measures the child alone.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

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
inline Outcome run(std::vector<std::string> const& args) {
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

inline std::string find_line(std::string const& text, std::string const& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
}

// The shoot's folder, rendered when it is not there yet; nullopt (after a
// line saying so) when rendering fails.
inline std::optional<fs::path> rendered_shoot(Shoot const& shoot) {
  const fs::path shoot_support = fs::path(VELMORA_BENCH_SOURCE_DIR).parent_path() / "tests" / "support";
  const char* env = std::getenv("VELMORA_BENCH_SHOOTS");
  const fs::path dir = fs::path(env ? env : "/tmp/velmora-bench-shoots") / shoot.name;
  if (!fs::exists(dir / "images.txt")) {
    const Outcome r = run({"/usr/bin/python3", (shoot_support / "render_shoot.py").string(),
                           (shoot_support / "world" / "world-elephants.jpg").string(), dir.string(),
                           "--source-hfov", "100", "--overlap", "0.3", "--exposure-stops", "1", "--noise", "1.0",
                           "--quality", "92", "--rows", std::to_string(shoot.rows), "--cols",
                           std::to_string(shoot.cols), "--size", shoot.size, "--k1", "0.3",
                           "--vignette", "0.12,0.01", "--rowfirst", "--seed", "102"});
    if (r.status != 0) {
      std::printf("%s: rendering the shoot failed\n", shoot.name.c_str());
      return std::nullopt;
    }
  }
  return dir;
}

// The shoot's pictures, in the order of its images.txt.
inline std::vector<std::string> shoot_pictures(fs::path const& dir) {
  std::vector<std::string> pictures;
  std::ifstream list(dir / "images.txt");
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) pictures.push_back((dir / line).string());
  return pictures;
}

}  // namespace bench
