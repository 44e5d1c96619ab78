// Benchmark: opening a large project file, its peak memory and time. A
// project of a grid of pictures with a list of matches between every pair of
// neighbours (both directions, as a stitch stores them) is written once, then
// opened by a fresh process in two ways, whose peak resident memory comes
// from wait4 (nothing of the writer is counted):
//   "tree":   the whole text read into memory, parsed into one tree, then
//             converted (how a project was opened before the match lists were
//             read as the file is parsed);
//   "stream": VelmoraStitcher::open_project_file, which converts each list
//             as it is parsed.
// The size of the matches themselves (48 bytes each) is printed beside.
// Usage: bench_project_open [--matches N] [COLSxROWS]...
//   (default: 1500 matches per neighbour pair, grids 8x4 and 16x8)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <vw/Core/Log.h>

#include "tests/common/support/FileText.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;

namespace {

// A project of cols x rows pictures of 2000x1500 (no files behind them: the
// project file only names them) with `matches` matches per neighbour pair.
void write_project(std::string const& path, int cols, int rows, int matches) {
  VelmoraStitcher stitcher;
  ImageLayout& layout = stitcher.m_image_layout;
  for (int i = 0; i < cols * rows; ++i) {
    auto image = std::make_shared<VelmoraStitcherImage>("/photos/shoot/IMG_" + std::to_string(1000 + i) + ".JPG");
    image->m_camera_model.pixel_size = vw::Vector2i(2000, 1500);
    image->m_camera_model.fl_in_pixels = 1678.123456789;
    layout.m_images.push_back(image);
  }
  layout.m_major_size = cols;
  layout.m_row_first = true;
  layout.update_layout();
  unsigned seed = 12345;
  auto random = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return double(seed >> 8) / double(1u << 24);
  };
  auto add_pair = [&](int a, int b) {
    std::vector<MatchedPoint> list(static_cast<std::size_t>(matches));
    for (MatchedPoint& m : list) {
      m.point1 = vw::Vector2(2000 * random(), 1500 * random());
      m.point2 = vw::Vector2(2000 * random(), 1500 * random());
      m.scale1 = float(1 + 8 * random());
      m.scale2 = float(1 + 8 * random());
      m.orientation1 = float(6.28 * random() - 3.14);
      m.orientation2 = float(6.28 * random() - 3.14);
    }
    stitcher.m_match_set->add_matches(layout.grid_image(a % cols, a / cols), layout.grid_image(b % cols, b / cols),
                                      list);
  };
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      if (x + 1 < cols) add_pair(y * cols + x, y * cols + x + 1);
      if (y + 1 < rows) add_pair(y * cols + x, (y + 1) * cols + x);
    }
  stitcher.m_velmora_filename = path;
  stitcher.save_project_file();
}

// Opens path the way given.
int open_project(std::string const& way, std::string const& path) {
  VelmoraStitcher stitcher;
  if (way == "tree") {
    stitcher.from_xml(XmlNode::from_string(velmora_test::file_text(path)));
  } else {
    stitcher.open_project_file(path);
  }
  return stitcher.m_match_set->m_match_sets.empty() ? 1 : 0;
}

struct Outcome {
  double seconds = 0;
  long peak_kib = -1;
};

Outcome measure(std::string const& way, std::string const& path) {
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "bench_project_open", "--open", way.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.peak_kib = usage.ru_maxrss;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  vw::set_debug_level(vw::WarningMessage);  // the stitcher's log lines stay out of the figures
  if (argc == 4 && std::string(argv[1]) == "--open") return open_project(argv[2], argv[3]);
  int matches = 1500;
  std::vector<std::pair<int, int>> grids;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int cols = 0, rows = 0;
    if (arg == "--matches" && i + 1 < argc) {
      matches = std::max(1, std::atoi(argv[++i]));
    } else if (std::sscanf(arg.c_str(), "%dx%d", &cols, &rows) == 2 && cols > 0 && rows > 0) {
      grids.emplace_back(cols, rows);
    }
  }
  if (grids.empty()) grids = {{8, 4}, {16, 8}};
  char folder_template[] = "/tmp/velmora-bench-project-XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const std::string folder = folder_template;
  int status = 0;
  for (auto const& [cols, rows] : grids) {
    const std::string path = folder + "/grid.velmora";
    write_project(path, cols, rows, matches);
    const int pairs = (cols - 1) * rows + cols * (rows - 1);
    const double stored_mib = 2.0 * pairs * matches * sizeof(MatchedPoint) / (1 << 20);
    std::printf("%dx%d grid, %d matches per pair: project file %.0f MiB, matches %.0f MiB in memory\n", cols, rows,
                matches, double(fs::file_size(path)) / (1 << 20), stored_mib);
    for (const char* way : {"tree", "stream"}) {
      const Outcome o = measure(way, path);
      if (o.peak_kib < 0) {
        std::printf("  %-6s failed\n", way);
        status = 1;
        continue;
      }
      std::printf("  %-6s open %.2f s, peak RSS %.0f MiB\n", way, o.seconds, double(o.peak_kib) / 1024);
    }
    std::fflush(stdout);
  }
  fs::remove_all(folder);
  return status;
}
