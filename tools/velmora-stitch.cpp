// velmora-stitch: runs the stitching engine from the command line, without
// windows. It takes the pictures and the grid with the program's own option
// names and runs the stitch from end to end: picture intake, matching and
// alignment, projection pass 1, blend pass 1 (the preview pyramid),
// projection pass 2 and blend pass 2 (the full-resolution levels on worker
// threads). It writes the ".velmora" project and its data directory; the
// terminal shows one progress bar per stage, the detailed log goes to
// "log.txt" in the data directory. The stitch runs as the windows run it,
// on the stitch thread under an event loop without windows, with its notes,
// progress ranges, pause and cancel. Ctrl-C cancels cleanly: the workers stop
// at their next progress report and a data directory made by this run is
// removed; a second Ctrl-C ends the program at once.
//
// A stitch onto an existing project never harms it until the new one is
// complete: the new project is built in "restitch" inside the data
// directory, and only a finished stitch replaces the earlier project file,
// tiles and working files (the earlier ones are moved aside first, so the two
// never mix). A failed, cancelled or killed run leaves the earlier project as
// it was. One run at a time writes a project: the second is refused while
// the first holds the lock file "lock" in the data directory.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Core/Stopwatch.h>

#include "common/Global.h"
#include "common/SystemUtils.h"
#include "libupload/Utils.h"
#include "uploader/StitchThread.h"
#include "uploader/VelmoraStitchSteps.h"
#include "velmora-common/ImageCompare.h"
#include "velmora-common/ImageLayout.h"
#include "velmora-common/PictureLoading.h"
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

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "velmora-stitch: %s\n", message.c_str());
  std::exit(1);
}

bool is_file(std::string const& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The pictures of an image list, one a line; blank lines are skipped and a
// line may end in CR LF. A listed picture that does not exist is named.
std::vector<std::string> read_image_list(std::string const& file) {
  std::ifstream in(file);
  if (!in) fail_usage("can't open image list '" + file + "'");
  std::vector<std::string> pictures;
  int line_number = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (!is_file(line))
      fail(velmora::string_printf("the picture '%s' on line %d of the image list '%s' does not exist", line.c_str(),
                                  line_number, file.c_str()));
    pictures.push_back(line);
  }
  return pictures;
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
      for (std::string& picture : read_image_list(value())) o.images.push_back(std::move(picture));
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
  for (std::string const& picture : o.images)
    if (!is_file(picture)) fail("the picture '" + picture + "' does not exist");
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

// The stitch's progress on the terminal: one bar per stage, the stage told by
// the stitch thread's progress ranges (at scale 10000), redrawn when it
// moves by a tenth of a percent.
class TerminalProgress {
 public:
  void show(int value) {
    static const struct {
      int to;
      char const* title;
    } kStages[] = {{1900, "Matching and alignment"}, {2000, "Vignette analysis"}, {2400, "Projection pass 1"},
                   {3500, "Blend pass 1"},           {10000, "Blend pass 2"}};
    int stage = 0;
    while (stage < 4 && value >= kStages[stage].to) ++stage;
    if (stage != m_stage) {
      if (m_stage >= 0) draw(kStages[m_stage].title, 1000);
      end_line();
      m_stage = stage;
      m_drawn = -1;
    }
    const int from = stage == 0 ? 0 : kStages[stage - 1].to;
    const int permille = int(std::lround(1000.0 * std::clamp(value - from, 0, kStages[stage].to - from) /
                                         (kStages[stage].to - from)));
    if (permille != m_drawn) draw(kStages[stage].title, permille);
  }
  void end_line() {
    if (m_line_open) std::fputc('\n', stderr);
    m_line_open = false;
  }

 private:
  void draw(char const* title, int permille) {
    m_drawn = permille;
    const int width = 40, filled = permille * width / 1000;
    std::fprintf(stderr, "\r%-22s [%s%s] %5.1f%%", title, std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), permille / 10.0);
    std::fflush(stderr);
    m_line_open = true;
  }

  int m_stage = -1;
  int m_drawn = -1;
  bool m_line_open = false;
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



// Time of each stage from the engine's stopwatches, for the summary line
// that scripts read.
std::string stage_times() {
  static const std::pair<char const*, char const*> kStages[] = {
      {"align", "VelmoraStitcher::align"},          {"vignette", "VelmoraStitcher::vignette_analysis"},
      {"project1", "VelmoraStitcher::project_pass1"}, {"blend1", "VelmoraStitcher::blend_pass1"},
      {"project2", "VelmoraStitcher::project_pass2"}, {"blend2", "VelmoraStitcher::blend_pass2"}};
  std::string text;
  double total = 0;
  for (auto const& [key, stopwatch] : kStages) {
    const double seconds = vw::global_stopwatch_set().get(stopwatch)->elapsed_seconds();
    text += velmora::string_printf("%s=%.2f ", key, seconds);
    total += seconds;
  }
  return text + velmora::string_printf("total=%.2f", total);
}

// Picture intake: shooting order from the file names, then the grid. The
// project keeps each picture's absolute path, so that it opens (and serves
// as a master) from any folder. Pictures of one panorama share one size: a
// picture of another size is refused by name.
void add_pictures(Options const& options, ImageLayout& layout) {
  QStringList paths;
  for (const auto& p : options.images)
    paths << QString::fromStdString(std::filesystem::absolute(p).lexically_normal().string());
  sort_image_paths(paths);
  layout.m_major_size = options.major_size;
  layout.m_row_first = options.row_first;
  layout.m_downward = options.downward;
  layout.m_rightward = options.rightward;
  std::vector<std::shared_ptr<StitcherImage>> pictures;
  for (const QString& path : paths) pictures.push_back(std::make_shared<VelmoraStitcherImage>(path.toStdString()));
  load_pictures(pictures, global::max_num_threads);  // sizes, EXIF and thumbnails, side by side
  for (const auto& picture : pictures) {
    if (layout.num_images() > 0) {
      const auto& first = layout.m_images.front();
      if (picture->m_size != first->m_size)
        throw std::runtime_error(velmora::string_printf(
            "the picture %s is %d x %d pixels, but %s is %d x %d: all pictures of a panorama must have one size",
            picture->m_filename.string().c_str(), picture->m_size.x(), picture->m_size.y(),
            first->m_filename.string().c_str(), first->m_size.x(), first->m_size.y()));
    }
    layout.insert_image(layout.num_images(), std::static_pointer_cast<VelmoraStitcherImage>(picture));
  }
  layout.update_layout();
}

// Intake, then the stitch on the stitch thread; returns its abort text, or
// nothing when it finished.
std::optional<std::string> stitch(Options const& options, std::shared_ptr<VelmoraStitcher> const& stitcher) {
  add_pictures(options, stitcher->m_image_layout);
  std::printf("Grid: %d columns by %d rows, %d pictures\n", stitcher->m_image_layout.m_size.x(),
              stitcher->m_image_layout.m_size.y(), stitcher->m_image_layout.num_images());
  global::output_ive = options.output_ive;
  stitcher->m_save_matches_filename = options.save_matches;
  for (const std::string& file : options.masters) {
    auto master = std::make_shared<VelmoraStitcher>();
    master->open_project_file(file);
    stitcher->add_master(master);
  }
  // Written before the alignment too (into the staging folder): its data
  // folder then exists for the debug scenes.
  stitcher->save_project_file();

  // The switches of this run only, never the user's settings.
  QTemporaryDir settings_dir;
  QSettings settings(settings_dir.filePath("stitch.ini"), QSettings::IniFormat);
  settings.setValue("draftComposite", options.draft);
  settings.setValue("largeBlendRegion", options.large_blend_region);
  settings.setValue("mercatorProjection", options.mercator);

  StitchThread thread(std::make_shared<VelmoraStitchSteps>());
  thread.set_progress_scale(10000);
  thread.m_settings = &settings;
  thread.m_vignette_correction = options.vignette_correction;
  thread.m_stitcher = stitcher;
  TerminalProgress bar;
  std::optional<std::string> aborted;
  QObject::connect(&thread, &QWorkerThread::progress, [&](int value) { bar.show(value); });
  QObject::connect(&thread, &QWorkerThread::aborted, [&](QString const& text) { aborted = text.toStdString(); });
  // The thread's end stops the event loop, after every queued signal of it.
  QObject::connect(&thread, &QThread::finished, QCoreApplication::instance(), &QCoreApplication::quit,
                   Qt::QueuedConnection);
  QTimer cancel_check;
  QObject::connect(&cancel_check, &QTimer::timeout, [&] {
    if (g_cancel.load()) thread.abort();
  });
  cancel_check.start(100);
  thread.start();
  QCoreApplication::exec();
  thread.wait();
  bar.end_line();
  if (!aborted) stitcher->save_project_file();
  return aborted;
}

// The head model's global error (pixels RMS of the matches against a rigid
// grid of pan and tilt steps), as a fraction of the picture width, above
// which the alignment is plainly broken. Measured on rendered shoots: good
// ones give 0.6% to 2.2% (5.0 px at 480 wide, 7.6 px at 800, 13.8 px at 640
// with 0.3 degrees of head jitter); a repeated picture gives 22% to 41%
// (138 to 327 px), a wrong --rowfirst 2.9% to 3.4%, which lies too close to
// a jittery good shoot to be told apart by this figure.
constexpr double kMisalignedFraction = 0.10;

void warn_if_misaligned(VelmoraStitcher const& stitcher) {
  if (stitcher.m_image_layout.num_images() < 2 || !stitcher.m_masters.empty()) return;
  const double rms = stitcher.m_head_model_error;
  const int width = stitcher.m_image_layout.image(0)->m_size.x();
  if (!(width > 0 && rms > kMisalignedFraction * width)) return;
  const std::string text = velmora::string_printf(
      "warning: the pictures do not fit together: the alignment's global error is %.1f pixels RMS (%.0f%% of the "
      "picture width, where a good shoot stays below 3%%); check for a repeated or foreign picture and the grid "
      "options (--nrows/--ncols, --rowfirst/--colfirst, --upward, --leftward)",
      rms, 100 * rms / width);
  vw::vw_out(vw::WarningMessage) << text << "\n";
  std::fprintf(stderr, "velmora-stitch: %s\n", text.c_str());
}

// The lock of a project's data directory: an exclusive flock on its file
// "lock", held until the process ends (the system drops it when the process
// dies, so a crash leaves no stale lock). The file holds the holder's process
// id, for the refusal's message.
class ProjectLock {
 public:
  ProjectLock(std::string const& data_dir, std::string const& project) {
    const std::string path = data_dir + "/lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) throw std::runtime_error("cannot create the lock file " + path + ": " + std::strerror(errno));
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
      char text[32] = {};
      const ssize_t n = ::pread(m_fd, text, sizeof text - 1, 0);
      const long holder = n > 0 ? std::strtol(text, nullptr, 10) : 0;
      ::close(m_fd);
      throw std::runtime_error("the project " + project + " is being written by another run" +
                               (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
                               "; wait until it has finished, or save this stitch under another name");
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(m_fd, 0) != 0 || ::pwrite(m_fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
      // The lock holds without the process id; only the message loses it.
    }
  }
  ProjectLock(ProjectLock const&) = delete;
  ProjectLock& operator=(ProjectLock const&) = delete;
  ~ProjectLock() { ::close(m_fd); }

 private:
  int m_fd = -1;
};

// Names in a data directory that belong to the project as a whole, not to
// one stitch: they stay when a stitch replaces the earlier one.
constexpr char const* kStagingName = "restitch";
constexpr char const* kReplacedName = "replaced";
bool kept_across_stitches(std::string const& name) {
  const bool log = name.rfind("log", 0) == 0 && name.size() >= 7 && name.compare(name.size() - 4, 4, ".txt") == 0;
  return log || name == "lock" || name == kStagingName || name == kReplacedName;
}

// Puts a finished stitch in place of the earlier project: every earlier
// working file and tile folder moves aside and the new ones move in, by
// renames within the data directory; then the project file is written
// (atomically), the step that makes the new stitch the project. A failure on
// the way (a full disk when the project file is written) moves everything
// back, so the earlier project stays whole; the earlier files are deleted
// last.
void commit_stitch(VelmoraStitcher& stitcher, std::string const& project, std::string const& data_dir) {
  namespace fs = std::filesystem;
  const fs::path staged_data = stitcher.data_directory();
  const std::string staged_project = stitcher.m_velmora_filename;
  const fs::path replaced = fs::path(data_dir) / kReplacedName;
  fs::remove_all(replaced);
  fs::create_directory(replaced);
  std::vector<std::pair<fs::path, fs::path>> moves;  // done so far, from -> to
  auto move = [&](fs::path const& from, fs::path const& to) {
    fs::rename(from, to);
    moves.emplace_back(from, to);
  };
  try {
    for (auto const& entry : fs::directory_iterator(data_dir))
      if (!kept_across_stitches(entry.path().filename().string()))
        move(entry.path(), replaced / entry.path().filename());
    for (auto const& entry : fs::directory_iterator(staged_data))
      if (!kept_across_stitches(entry.path().filename().string()))
        move(entry.path(), fs::path(data_dir) / entry.path().filename());
    stitcher.m_velmora_filename = project;
    stitcher.save_project_file();
  } catch (...) {
    stitcher.m_velmora_filename = staged_project;
    std::error_code ignored;
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) fs::rename(it->second, it->first, ignored);
    throw;
  }
  std::error_code ignored;
  fs::remove_all(replaced, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const Options options = parse_options(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines keep their place among the progress bars
  install_interrupt_handler();
  global::max_num_threads = options.max_num_threads > 0 ? options.max_num_threads : num_cpus();
  VelmoraStitcher::m_pass2_levels = options.pass2_levels;

  namespace fs = std::filesystem;
  const std::string project = project_path(options);
  const std::string data_dir = VelmoraStitcher::data_directory_from_velmora_file(project);
  const bool data_dir_existed = fs::exists(data_dir);
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) fail("cannot create the data folder " + data_dir + ": " + error.message());
  std::optional<ProjectLock> lock;
  try {
    lock.emplace(data_dir, project);
  } catch (std::exception const& e) {
    fail(e.what());
  }
  const std::string log_path = data_dir + "/log.txt";
  std::ofstream log(log_path, std::ios::app);
  if (!log) fail("cannot write the log " + log_path);
  vw::set_output_stream(log);
  std::printf("Project: %s (log: %s), %d worker threads\n", project.c_str(), log_path.c_str(),
              global::max_num_threads);
  std::fflush(stdout);

  // The new stitch is built apart, in its own project under the staging
  // folder; a staging folder left by a killed run goes first.
  const fs::path staging = fs::path(data_dir) / kStagingName;
  fs::remove_all(staging, error);
  fs::create_directories(staging, error);
  if (error) fail("cannot create the folder " + staging.string() + ": " + error.message());
  auto stitcher = std::make_shared<VelmoraStitcher>();
  stitcher->m_velmora_filename = (staging / fs::path(project).filename()).string();

  int status = 0;
  try {
    const std::optional<std::string> aborted = stitch(options, stitcher);
    if (aborted && aborted->empty()) throw vw::Aborted();
    // The stitch thread has recorded what went wrong: "Unexpected exception
    // <what> caught in <step> ...".
    if (aborted) {
      const std::string record = global::unexpected_exception_text();
      const std::string head = "Unexpected exception ";
      const auto end = record.find(" caught in ");
      throw std::runtime_error(record.rfind(head, 0) == 0 && end != std::string::npos
                                   ? record.substr(head.size(), end - head.size())
                                   : "the stitch failed");
    }
    commit_stitch(*stitcher, project, data_dir);
    QuadTreeInfo const& info = stitcher->m_quadtree_info;
    const vw::BBox2i box = info.m_bounding_box;
    std::printf("Finished: %s\n", project.c_str());
    std::printf("Panorama: %d x %d pixels (%.1f megapixels), %d levels, %d tiles in %s\n", box.width(), box.height(),
                double(box.width()) * box.height() / 1e6, info.m_nlevels, info.count_tiles(),
                stitcher->blended_quadtree_directory().c_str());
    std::printf("Alignment: global error %.2f pixels RMS against the head model\n", stitcher->m_head_model_error);
    warn_if_misaligned(*stitcher);
  } catch (vw::Aborted const&) {
    std::printf("Cancelled.\n");
    status = 130;
  } catch (std::exception const& e) {
    vw::vw_out(vw::ErrorMessage, "console") << "velmora-stitch: " << e.what() << "\n";
    std::fprintf(stderr, "velmora-stitch: %s\n(the log is %s)\n", e.what(), log_path.c_str());
    status = 1;
  }
  std::printf("Stage times (s): %s\n", stage_times().c_str());
  std::printf("Stage peak memory (MiB): %s end=%.0f\n", VelmoraStitchSteps::stage_peak_memory_text().c_str(),
              peak_ram_usage_kilobytes() / 1024.0);
  stitcher.reset();  // its closing statistics belong in the log
  vw::set_output_stream(std::cout);
  log.close();
  // Whatever did not finish leaves the earlier project as it was.
  fs::remove_all(staging, error);
  // A cancelled stitch leaves nothing behind that it made itself.
  if (status == 130 && !data_dir_existed) fs::remove_all(data_dir, error);
  return status;
}
