// velmora-stitch: runs the stitching engine from the command line, without
// windows. It takes the pictures and the grid with the program's own option
// names and runs the stitch from end to end: picture intake, matching and
// alignment, projection pass 1, blend pass 1 (the preview pyramid),
// projection pass 2 and blend pass 2 (the full-resolution levels on worker
// threads). It writes the ".velmora" project and its data directory; the
// terminal shows one progress bar per stage, the detailed log goes to
// "log.txt" in the data directory. Ctrl-C cancels cleanly: the workers stop
// at their next progress report and a data directory made by this run is
// removed; a second Ctrl-C ends the program at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>

#include "common/Global.h"
#include "common/SystemUtils.h"
#include "libupload/Utils.h"
#include "velmora-common/ImageCompare.h"
#include "velmora-common/ImageLayout.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraProjector.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

const char* const usage_text =
    "Usage: velmora-stitch [options] [--images] picture...\n"
    "  --images F...          pictures, up to the next option (plain arguments also count)\n"
    "  --image-list F         a text file with one picture per line\n"
    "  --nrows N, --ncols N   grid major size: rows when shooting column-first, columns row-first\n"
    "  --colfirst|--rowfirst  shooting order (default column-first)\n"
    "  --downward|--upward    (default downward)\n"
    "  --rightward|--leftward (default rightward)\n"
    "  --save-as F            project file to write (.velmora); default panorama.velmora\n"
    "                         beside the first picture\n"
    "  --save-matches F       also write the project as it is after matching, before any fit\n"
    "  --master F             a project stitched earlier from the same grid: its cameras and\n"
    "                         panorama area are reused (several: the first one gives them)\n"
    "  --output-ive           debug scene files of every alignment stage in the data folder\n"
    "  --max-num-threads N    worker threads\n"
    "  --pass2-levels N       full-resolution levels blended in pass 2 (default 2)\n"
    "  --no-vignette-correction\n"
    "  --draft-composite      lay the pictures over each other instead of blending\n"
    "  --large-blend-region   blend seams over a wider region\n"
    "  --mercator-projection  Mercator instead of spherical output\n";

bool is_option(const std::string& arg) {
  return arg.size() >= 2 && arg[0] == '-' && (arg[1] == '-' || std::isalpha(static_cast<unsigned char>(arg[1])));
}

[[noreturn]] void fail_usage(const std::string& message) {
  std::fprintf(stderr, "velmora-stitch: %s\n%s", message.c_str(), usage_text);
  std::exit(1);
}

struct Options {
  std::vector<std::string> images;
  int major_size = 5;
  bool row_first = false;
  bool downward = true;
  bool rightward = true;
  std::string save_as;
  std::string save_matches;
  std::vector<std::string> masters;
  bool output_ive = false;
  int max_num_threads = 0;
  int pass2_levels = 2;
  bool vignette_correction = true;
  bool draft = false;
  bool large_blend_region = false;
  bool mercator = false;
};

// Options without a value: each sets one field.
const struct {
  const char* name;
  bool Options::*field;
  bool value;
} kSwitches[] = {
    {"--colfirst", &Options::row_first, false},       {"--rowfirst", &Options::row_first, true},
    {"--downward", &Options::downward, true},         {"--upward", &Options::downward, false},
    {"--rightward", &Options::rightward, true},       {"--leftward", &Options::rightward, false},
    {"--output-ive", &Options::output_ive, true},     {"--no-vignette-correction", &Options::vignette_correction, false},
    {"--draft-composite", &Options::draft, true},     {"--large-blend-region", &Options::large_blend_region, true},
    {"--mercator-projection", &Options::mercator, true},
};

int parse_int(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 100000)
    fail_usage("bad value '" + text + "' for " + option);
  return int(value);
}

Options parse_options(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) fail_usage("missing value for " + a);
      return args[++i];
    };
    bool is_switch = false;
    for (auto const& sw : kSwitches)
      if (a == sw.name) {
        o.*sw.field = sw.value;
        is_switch = true;
      }
    if (is_switch) continue;
    if (a == "--help" || a == "-h") {
      std::fputs(usage_text, stdout);
      std::exit(0);
    } else if (a == "--images") {
      while (i + 1 < args.size() && !is_option(args[i + 1])) o.images.push_back(args[++i]);
    } else if (a == "--image-list") {
      const std::string file = value();
      std::ifstream in(file);
      if (!in) fail_usage("can't open image list '" + file + "'");
      for (std::string line; std::getline(in, line) && !line.empty();) o.images.push_back(line);
    } else if (a == "--nrows" || a == "--ncols") {
      o.major_size = parse_int(a, value());
      if (o.major_size < 1) fail_usage(a + " must be at least 1");
    } else if (a == "--save-as") {
      o.save_as = value();
    } else if (a == "--save-matches") {
      o.save_matches = value();
    } else if (a == "--master") {
      o.masters.push_back(value());
    } else if (a == "--max-num-threads") {
      o.max_num_threads = parse_int(a, value());
    } else if (a == "--pass2-levels") {
      o.pass2_levels = parse_int(a, value());
    } else if (is_option(a)) {
      fail_usage("don't understand arg '" + a + "'");
    } else {
      o.images.push_back(a);
    }
  }
  if (o.images.empty()) fail_usage("no pictures given");
  if (o.output_ive && o.save_as.empty()) fail_usage("--output-ive needs --save-as: the scene files go into the project's data folder");
  if (o.pass2_levels > 8) fail_usage("--pass2-levels must be at most 8");
  return o;
}

// Ctrl-C: the first asks the stitch to stop at its next progress report, the
// second (default action again) ends the program.
std::atomic<bool> g_cancel{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) { g_cancel.store(true); }

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The root progress of the stitch: a bar for the current stage on the
// terminal, redrawn when it moves by a tenth of a percent, and the cancel
// flag of Ctrl-C. Workers report concurrently, so drawing is serialised.
class TerminalProgress : public vw::ProgressCallback {
 public:
  void start_stage(std::string const& name) {
    std::lock_guard<std::mutex> lock(m_draw_mutex);
    end_line();
    m_stage = name;
    m_drawn = -1;
    m_stage_start = std::chrono::steady_clock::now();
  }
  // Ends the stage's bar line; returns the stage's wall time in seconds.
  double end_stage() {
    std::lock_guard<std::mutex> lock(m_draw_mutex);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_stage_start).count();
    draw(1.0, true);  // the stage is done, whatever its last report said
    std::fprintf(stderr, " %.1f s\n", seconds);
    m_line_open = false;
    return seconds;
  }
  void report_progress(double p) const override {
    vw::ProgressCallback::report_progress(p);
    std::lock_guard<std::mutex> lock(m_draw_mutex);
    draw(progress(), false);
  }
  void report_incremental_progress(double increment) const override {
    vw::ProgressCallback::report_incremental_progress(increment);
    std::lock_guard<std::mutex> lock(m_draw_mutex);
    draw(progress(), false);
  }
  bool abort_requested() const override { return g_cancel.load() || vw::ProgressCallback::abort_requested(); }
  void end_line() const {
    if (m_line_open) std::fputc('\n', stderr);
    m_line_open = false;
  }

 private:
  void draw(double p, bool force) const {
    const int permille = int(std::lround(std::clamp(p, 0.0, 1.0) * 1000));
    if (!force && permille == m_drawn) return;
    m_drawn = permille;
    const int width = 40, filled = permille * width / 1000;
    std::fprintf(stderr, "\r%-22s [%s%s] %5.1f%%", m_stage.c_str(), std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), permille / 10.0);
    std::fflush(stderr);
    m_line_open = true;
  }

  mutable std::mutex m_draw_mutex;
  std::string m_stage;
  mutable int m_drawn = -1;
  mutable bool m_line_open = false;
  std::chrono::steady_clock::time_point m_stage_start = std::chrono::steady_clock::now();
};

// The project file to write: --save-as, else "panorama.velmora" beside the
// first picture.
std::string project_path(Options const& options) {
  if (!options.save_as.empty()) {
    std::filesystem::path p(options.save_as);
    if (p.extension() != ".velmora") p += ".velmora";
    return p.string();
  }
  return (std::filesystem::path(options.images.front()).parent_path() / "panorama.velmora").string();
}



// Wall time of each stage, for the summary line that scripts read.
struct StageTimes {
  std::vector<std::pair<std::string, double>> entries;
  std::string text() const {
    std::string t;
    double total = 0;
    for (auto const& [name, seconds] : entries) {
      t += velmora::string_printf("%s=%.2f ", name.c_str(), seconds);
      total += seconds;
    }
    return t + velmora::string_printf("total=%.2f", total);
  }
};

template <class F>
void run_stage(StageTimes& times, std::string const& key, std::string const& title, F&& body) {
  TerminalProgress progress;
  progress.start_stage(title);
  progress.report_progress(0);
  try {
    body(static_cast<vw::ProgressCallback const&>(progress));
  } catch (...) {
    progress.end_line();
    throw;
  }
  times.entries.emplace_back(key, progress.end_stage());
}

// Picture intake: shooting order from the file names, then the grid.
void add_pictures(Options const& options, ImageLayout& layout) {
  QStringList paths;
  for (const auto& p : options.images) paths << QString::fromStdString(p);
  sort_image_paths(paths);
  layout.m_major_size = options.major_size;
  layout.m_row_first = options.row_first;
  layout.m_downward = options.downward;
  layout.m_rightward = options.rightward;
  for (const QString& path : paths) {
    auto picture = std::make_shared<VelmoraStitcherImage>(path.toStdString());
    picture->open_image();
    picture->load_thumbnail();
    layout.insert_image(layout.num_images(), picture);
  }
  layout.update_layout();
}

void stitch(Options const& options, VelmoraStitcher& stitcher, StageTimes& times) {
  add_pictures(options, stitcher.m_image_layout);
  std::printf("Grid: %d columns by %d rows, %d pictures\n", stitcher.m_image_layout.m_size.x(),
              stitcher.m_image_layout.m_size.y(), stitcher.m_image_layout.num_images());
  global::output_ive = options.output_ive;
  stitcher.m_save_matches_filename = options.save_matches;
  for (const std::string& file : options.masters) {
    auto master = std::make_shared<VelmoraStitcher>();
    master->open_project_file(file);
    stitcher.add_master(master);
  }
  // Written before the alignment too: the data folder then exists for the
  // debug scenes, and an interrupted run leaves its picture list.
  stitcher.save_project_file();

  run_stage(times, "align", "Matching and alignment", [&](vw::ProgressCallback const& p) { stitcher.align(p); });
  stitcher.save_project_file();
  std::vector<VelmoraStitcher::ImagePair> pairs, trusted;
  stitcher.find_constraining_image_pairs(stitcher.m_wrap_neighbors, pairs);
  stitcher.find_matching_image_pairs(trusted);
  std::size_t total = 0;
  for (const auto& pair : pairs)
    if (auto matches = stitcher.m_match_set->find_matches(pair.first, pair.second)) total += matches->size();
  std::printf("Matches: %zu in %zu pairs of neighbouring pictures, %zu of them trusted\n", total, pairs.size(),
              trusted.size());
  if (options.vignette_correction)
    vw::vw_out(vw::DebugMessage, "console") << "velmora-stitch: no vignetting curve; projecting without correction\n";
  stitcher.m_vignette_curve.reset();

  const int levels = VelmoraStitcher::m_pass2_levels;
  const float blend_frac = options.large_blend_region ? 0.5f : 0.125f;
  const vw::Vector2i pass1_size = stitcher.projection_size(stitcher.m_global_subsample << levels);
  run_stage(times, "project1", "Projection pass 1", [&](vw::ProgressCallback const& p) {
    stitcher.project_pass1(pass1_size, options.mercator, p, true);
  });
  run_stage(times, "blend1", "Blend pass 1", [&](vw::ProgressCallback const& p) {
    stitcher.blend_pass1(pass1_size, p, options.draft, blend_frac);
  });
  const vw::Vector2i pass2_size = pass1_size * (1 << levels);
  run_stage(times, "project2", "Projection pass 2", [&](vw::ProgressCallback const& p) {
    stitcher.project_pass2(pass2_size);
    p.report_progress(1);
  });
  stitcher.m_tile_status_set = std::make_shared<TileStatusSet>(stitcher.m_quadtree_info, levels);
  if (levels >= 1)
    run_stage(times, "blend2", "Blend pass 2", [&](vw::ProgressCallback const& p) {
      stitcher.blend_pass2(pass2_size, p, options.draft, blend_frac);
    });
  stitcher.finish_notes();
  stitcher.save_project_file();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines keep their place among the progress bars
  install_interrupt_handler();
  global::max_num_threads = options.max_num_threads > 0 ? options.max_num_threads : num_cpus();
  VelmoraStitcher::m_pass2_levels = options.pass2_levels;

  namespace fs = std::filesystem;
  auto stitcher = std::make_shared<VelmoraStitcher>();
  stitcher->m_velmora_filename = project_path(options);
  const std::string data_dir = stitcher->data_directory();
  const bool project_existed = fs::exists(stitcher->m_velmora_filename);
  const bool data_dir_existed = fs::exists(data_dir);
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) {
    std::fprintf(stderr, "velmora-stitch: cannot create the data folder %s: %s\n", data_dir.c_str(),
                 error.message().c_str());
    return 1;
  }
  const std::string log_path = data_dir + "/log.txt";
  std::ofstream log(log_path, std::ios::app);
  if (!log) {
    std::fprintf(stderr, "velmora-stitch: cannot write the log %s\n", log_path.c_str());
    return 1;
  }
  vw::set_output_stream(log);
  std::printf("Project: %s (log: %s), %d worker threads\n", stitcher->m_velmora_filename.c_str(), log_path.c_str(),
              global::max_num_threads);
  std::fflush(stdout);

  StageTimes times;
  int status = 0;
  try {
    stitch(options, *stitcher, times);
    QuadTreeInfo const& info = stitcher->m_quadtree_info;
    const vw::BBox2i box = info.m_bounding_box;
    std::printf("Finished: %s\n", stitcher->m_velmora_filename.c_str());
    std::printf("Panorama: %d x %d pixels (%.1f megapixels), %d levels, %d tiles in %s\n", box.width(), box.height(),
                double(box.width()) * box.height() / 1e6, info.m_nlevels, info.count_tiles(),
                stitcher->blended_quadtree_directory().c_str());
  } catch (vw::Aborted const&) {
    if (stitcher->m_tile_status_set) stitcher->m_tile_status_set->abandon();
    std::printf("Cancelled.\n");
    status = 130;
  } catch (std::exception const& e) {
    if (stitcher->m_tile_status_set) stitcher->m_tile_status_set->abandon();
    vw::vw_out(vw::ErrorMessage, "console") << "velmora-stitch: " << e.what() << "\n";
    std::fprintf(stderr, "velmora-stitch: %s\n(the log is %s)\n", e.what(), log_path.c_str());
    status = 1;
  }
  std::printf("Stage times (s): %s\n", times.text().c_str());
  const std::string project_file = stitcher->m_velmora_filename;
  stitcher.reset();  // its closing statistics belong in the log
  vw::set_output_stream(std::cout);
  log.close();
  if (status == 130) {
    // A cancelled stitch leaves nothing behind that it made itself.
    if (!data_dir_existed) fs::remove_all(data_dir, error);
    if (!project_existed) fs::remove(project_file, error);
  }
  return status;
}
