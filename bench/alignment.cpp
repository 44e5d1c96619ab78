// Benchmark: how close the alignment comes to the truth of rendered shoots,
// with and without the mends of the fits, and what they cost in time.
//
// Settings: "before" as specified (every match, the head-model prior at the
// output scale), "drop" with outlier matches dropped, "after" the default
// (that and the prior at the cameras' focal length).
//   2x3 shoots of 800x600 pictures, seeds 1..N (30 by default) in four
//   conditions: flat, +-1 stop exposure steps, vignetting, both. Per
//   condition and setting: the median and the worst over the shoots of each
//   shoot's worst rotation error (pixels at the true focal length, after the
//   best global rotation), and how many shoots are off by more than 1 pixel.
//   4x8 shoot of 2000x1500 pictures (bench_stitch's "large" one): the focal
//   length's error, the worst rotation error, and the pan error of the top
//   row's first and last columns.
//
// Matching runs once per shoot; the alignment proper (from the stored
// matches) is timed with each setting. Shoots are rendered once into
// $VELMORA_BENCH_SHOOTS (default /tmp/velmora-bench-shoots).
//
// With --timing R, only the time is measured, as a ratio to the specified
// setting ("before") so that it holds on a loaded machine: every 2x3 shoot,
// then the 4x8 shoot on its own, is aligned R times with each setting, the
// settings interleaved (their order turning from one repetition to the
// next); each repetition gives the ratio of the total times, and the median
// and range over repetitions are printed, with the time per stage
// (stopwatches) of each setting.
// Usage: bench_alignment [--seeds N] [--no-large] [--no-2x3] [--timing R]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Core/Stopwatch.h>

#include "tests/velmora-common/support/GeneratedShoot.h"
#include "tests/velmora-common/support/ShootTruth.h"
#include "velmora-common/ImageMatchSet.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace fs = std::filesystem;

namespace {

struct Result {
  std::vector<double> errors;  // radians, per picture in layout order
  std::vector<double> pan_errors;  // radians, signed: the error's turn about the picture's vertical axis
  std::vector<vw::Vector2i> cells;
  double focal_length = 0;
  double seconds = 0;  // the alignment from stored matches
};

struct Shoot {
  std::string folder;
  int major_size;
  bool row_first;
  velmora_test::ShootTruth truth;
};

// The settings compared: as specified (every match, the head-model prior at
// the output scale), outlier matches dropped, and the default (both mends).
struct Setting {
  const char* name;
  bool reject_outliers, prior_at_focal_length;
};
const Setting settings[] = {{"before", false, false}, {"drop", true, false}, {"after", true, true}};
constexpr int setting_count = 3;

// Aligns the pictures of stitcher (whose match set already holds the grid
// matches) with the setting given, and measures it against the truth.
Result align(VelmoraStitcher& stitcher, Shoot const& shoot, Setting const& setting) {
  stitcher.m_reject_outlier_matches = setting.reject_outliers;
  stitcher.m_head_prior_at_focal_length = setting.prior_at_focal_length;
  const auto start = std::chrono::steady_clock::now();
  stitcher.align(vw::ProgressCallback::dummy_instance());
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<vw::Matrix3x3> expected, estimated;
  for (auto const& picture : stitcher.m_image_layout.m_images) {
    expected.push_back(shoot.truth.rotations.at(picture->m_filename.filename().string()));
    estimated.push_back(picture->m_camera_model.rotation);
    r.cells.push_back(vw::Vector2i(picture->m_gridloc.x(), picture->m_gridloc.y()));
  }
  vw::Matrix3x3 global;
  r.errors = velmora_test::rotation_errors_after_global(expected, estimated, &global);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Small-angle rotation vector of truth^T G estimate; y is the vertical.
    const vw::Matrix3x3 d = vw::math::transpose(expected[i]) * global * estimated[i];
    r.pan_errors.push_back((d(0, 2) - d(2, 0)) / 2);
  }
  r.focal_length = stitcher.m_image_layout.image(0)->m_camera_model.fl_in_pixels;
  return r;
}

// Every setting on one shoot: the grid is matched once, and each alignment
// starts from a copy of the matches.
std::vector<Result> align_every_way(Shoot const& shoot) {
  VelmoraStitcher matched;
  velmora_test::load_shoot_pictures(matched, shoot.folder, shoot.major_size, shoot.row_first);
  matched.find_or_compute_grid_matches(vw::ProgressCallback::dummy_instance());
  std::vector<Result> results;
  for (Setting const& setting : settings) {
    VelmoraStitcher stitcher;
    stitcher.m_image_layout = matched.m_image_layout;
    stitcher.m_match_set->m_match_sets = matched.m_match_set->m_match_sets;
    results.push_back(align(stitcher, shoot, setting));
  }
  return results;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (v[(n - 1) / 2] + v[n / 2]) / 2;
}

// Times the settings against each other on the shoots (see --timing).
void time_settings(const char* what, std::vector<Shoot> const& shoots, int repetitions) {
  std::vector<double> totals(std::size_t(repetitions) * setting_count, 0.0);
  std::map<std::string, double> stages[setting_count];  // seconds, over every run
  for (Shoot const& shoot : shoots) {
    VelmoraStitcher matched;
    velmora_test::load_shoot_pictures(matched, shoot.folder, shoot.major_size, shoot.row_first);
    matched.find_or_compute_grid_matches(vw::ProgressCallback::dummy_instance());
    for (int rep = 0; rep < repetitions; ++rep)
      for (int k = 0; k < setting_count; ++k) {
        const int i = (k + rep) % setting_count;
        VelmoraStitcher stitcher;
        stitcher.m_image_layout = matched.m_image_layout;
        stitcher.m_match_set->m_match_sets = matched.m_match_set->m_match_sets;
        vw::global_stopwatch_set().reset_all();
        totals[std::size_t(rep) * setting_count + i] += align(stitcher, shoot, settings[i]).seconds;
        for (auto const& watch : vw::global_stopwatch_set().get_snapshot())
          stages[i][watch->name()] += watch->elapsed_seconds();
      }
  }
  std::printf("alignment time of %s, %d interleaved repetitions; ratio to \"before\" per repetition:\n", what,
              repetitions);
  for (int i = 1; i < setting_count; ++i) {
    std::vector<double> ratios;
    for (int rep = 0; rep < repetitions; ++rep)
      ratios.push_back(totals[std::size_t(rep) * setting_count + i] / totals[std::size_t(rep) * setting_count]);
    std::printf("  %-6s median %.3f (%+.1f%%), range %.3f-%.3f\n", settings[i].name, median(ratios),
                100 * (median(ratios) - 1), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  const double runs = double(shoots.size()) * repetitions;
  std::printf("  ms per alignment by stage:");
  for (int i = 0; i < setting_count; ++i) std::printf(" %10s", settings[i].name);
  std::printf("\n");
  for (auto const& [name, seconds] : stages[setting_count - 1]) {
    std::printf("  %-60s", name.c_str());
    for (int i = 0; i < setting_count; ++i) std::printf(" %10.2f", 1000 * stages[i][name] / runs);
    std::printf("\n");
  }
}

// Renders the shoots whose folders lack images.txt, a few at a time.
bool render(std::vector<std::pair<std::string, std::string>> const& shoots) {
  const unsigned at_once = std::max(1u, std::thread::hardware_concurrency());
  std::string command = "n=0; ";
  for (auto const& [folder, options] : shoots) {
    if (fs::exists(fs::path(folder) / "truth.txt")) continue;
    command += "( " + velmora_test::shoot_command(folder, options) + " && " +
               velmora_test::truth_text_command(folder) + " ) & n=$((n+1)); if [ $n -ge " +
               std::to_string(at_once) + " ]; then wait; n=0; fi; ";
  }
  command += "wait";
  if (std::system(command.c_str()) != 0) return false;
  for (auto const& shoot : shoots)
    if (!fs::exists(fs::path(shoot.first) / "truth.txt")) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int seeds = 30;
  bool large = true;
  int timing = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--timing" && i + 1 < argc) timing = std::max(0, std::atoi(argv[++i]));
    if (arg == "--seeds" && i + 1 < argc) seeds = std::max(0, std::atoi(argv[++i]));
    if (arg == "--no-large") large = false;
    if (arg == "--no-2x3") seeds = 0;
  }
  vw::set_debug_level(vw::WarningMessage);  // the alignment's log lines stay out of the figures
  const char* env = std::getenv("VELMORA_BENCH_SHOOTS");
  const fs::path shoots = env ? env : "/tmp/velmora-bench-shoots";

  struct Condition {
    const char* name;
    const char* options;
  };
  const std::vector<Condition> conditions = {{"flat", "--exposure-stops 0"},
                                             {"exposure +-1 stop", "--exposure-stops 1"},
                                             {"vignetting", "--exposure-stops 0 --vignette 0.3,0.05"},
                                             {"both", "--exposure-stops 1 --vignette 0.3,0.05"}};
  std::vector<std::pair<std::string, std::string>> to_render;
  for (std::size_t c = 0; c < conditions.size(); ++c)
    for (int seed = 1; seed <= seeds; ++seed)
      to_render.emplace_back((shoots / ("align-2x3-c" + std::to_string(c) + "-s" + std::to_string(seed))).string(),
                             "--source-hfov 100 --rows 2 --cols 3 --size 800x600 --threads 1 --seed " +
                                 std::to_string(seed) + " " + conditions[c].options);
  const std::string large_folder = (shoots / "large").string();
  if (large)
    to_render.emplace_back(large_folder,
                           "--source-hfov 100 --overlap 0.3 --exposure-stops 1 --noise 1.0 --quality 92 --rows 4 "
                           "--cols 8 --size 2000x1500 --k1 0.3 --vignette 0.12,0.01 --rowfirst --seed 102");
  if (!render(to_render)) {
    std::printf("rendering the shoots failed\n");
    return 1;
  }

  if (timing > 0) {
    std::vector<Shoot> timed;
    for (std::size_t k = 0; k < conditions.size() * std::size_t(seeds); ++k)
      timed.push_back(Shoot{to_render[k].first, 2, false, velmora_test::read_shoot_truth(to_render[k].first)});
    if (!timed.empty())
      time_settings((std::to_string(timed.size()) + " 2x3 shoots").c_str(), timed, timing);
    if (large)
      time_settings("the 4x8 shoot", {Shoot{large_folder, 8, true, velmora_test::read_shoot_truth(large_folder)}},
                    timing);
    return 0;
  }

  if (seeds > 0) {
  std::printf("2x3 shoots of 800x600, %d seeds per condition; per shoot its worst rotation error (px)\n", seeds);
  std::printf("%-18s %-8s %8s %8s %10s %12s\n", "condition", "setting", "median", "worst", "shoots >1px",
              "align s/shoot");
  double total_seconds[setting_count] = {};
  for (std::size_t c = 0; c < conditions.size(); ++c) {
    std::vector<double> worst[setting_count];
    double seconds[setting_count] = {};
    for (int seed = 1; seed <= seeds; ++seed) {
      Shoot shoot{to_render[c * seeds + seed - 1].first, 2, false, {}};
      shoot.truth = velmora_test::read_shoot_truth(shoot.folder);
      const std::vector<Result> results = align_every_way(shoot);
      for (int i = 0; i < setting_count; ++i) {
        Result const& r = results[i];
        worst[i].push_back(*std::max_element(r.errors.begin(), r.errors.end()) * shoot.truth.focal_length);
        seconds[i] += r.seconds;
      }
    }
    for (int i = 0; i < setting_count; ++i) {
      total_seconds[i] += seconds[i];
      const auto over = std::count_if(worst[i].begin(), worst[i].end(), [](double e) { return e > 1; });
      std::printf("%-18s %-8s %8.3f %8.3f %6ld/%-4d %12.3f\n", conditions[c].name, settings[i].name,
                  median(worst[i]), *std::max_element(worst[i].begin(), worst[i].end()), long(over), seeds,
                  seconds[i] / seeds);
    }
    std::fflush(stdout);
  }
  std::printf("alignment time from stored matches, all 2x3 shoots: before %.2f s, after %.2f s (%+.1f%%)\n",
              total_seconds[0], total_seconds[2], 100 * (total_seconds[2] / total_seconds[0] - 1));
  }

  if (large) {
    Shoot shoot{large_folder, 8, true, velmora_test::read_shoot_truth(large_folder)};  // row-first, 8 columns
    const std::vector<Result> results = align_every_way(shoot);
    std::printf("4x8 shoot of 2000x1500 (true focal length %.2f px):\n", shoot.truth.focal_length);
    for (int i = 0; i < setting_count; ++i) {
      Result const& r = results[i];
      // The pan error of each column (mean over its rows, pixels): a scale
      // error shows as a ramp from one end of the grid to the other.
      std::vector<double> pan(8, 0.0);
      for (std::size_t k = 0; k < r.cells.size(); ++k)
        pan[std::size_t(r.cells[k].x()) % 8] += r.pan_errors[k] * shoot.truth.focal_length / 4;
      std::printf("  %-7s focal length %+.4f%%, worst rotation error %.3f px, alignment %.2f s; pan error by column:",
                  settings[i].name, 100 * (r.focal_length / shoot.truth.focal_length - 1),
                  *std::max_element(r.errors.begin(), r.errors.end()) * shoot.truth.focal_length, r.seconds);
      for (double p : pan) std::printf(" %+.2f", p);
      std::printf("\n");
    }
  }
  return 0;
}
