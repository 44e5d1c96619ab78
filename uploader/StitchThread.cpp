// The stitch thread: see StitchThread.h.
#include "uploader/StitchThread.h"

#include <QSettings>

#include <algorithm>
#include <exception>
#include <ostream>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Core/Stopwatch.h>

#include "common/AbortHandler.h"
#include "common/Global.h"
#include "common/ProductName.h"
#include "common/SystemUtils.h"
#include "libupload/Utils.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

using velmora::string_printf;

namespace {

// Stitch progress and notes go to the console log at debug level.
std::ostream& log() { return vw::vw_out(vw::DebugMessage, "console"); }

// Seconds accumulated by the named stopwatch in the process-wide set, used for the timing notes.
double elapsed_seconds(char const* stopwatch) {
  return vw::global_stopwatch_set().get(stopwatch)->elapsed_seconds();
}

// "Horizontal overlap: 20.0 to 30.0 percent\n"; nothing for a range that no
// pair touched.
std::string overlap_line(char const* label, std::pair<double, double> const& range) {
  // A low end still at its start value of 100 means no pair was found; (20, 30) gives "20.0 to
  // 30.0" and (25, 25) gives "25.0".
  if (range.first == 100.0) return std::string();
  const std::string text = range.first == range.second
                               ? string_printf("%.*f", 1, range.first)
                               : string_printf("%.*f to %.*f", 1, range.first, 1, range.second);
  return std::string(label) + " overlap: " + text + " percent\n";
}

}  // namespace

StitchSteps::~StitchSteps() = default;

// The default asks the system through the global ::disk_free_space; a subclass may give its own
// answer, such as a full disk.
bool StitchSteps::disk_free_space(std::string const& path, unsigned long& megabytes) {
  return ::disk_free_space(path, megabytes);
}

StitchThread::StitchThread(std::shared_ptr<StitchSteps> steps, QObject* parent)
    : QWorkerThread(parent), m_steps(std::move(steps)) {
  // Every step goes through m_steps, so a null one is refused at construction.
  VELMORA_ASSERT(m_steps);
}

// stop() runs before the members the worker uses are destroyed.
StitchThread::~StitchThread() { stop(); }

bool StitchThread::read_switch(char const* key) const {
  // Without any store (a program that made none) every switch is off.
  return m_settings && m_settings->value(key, false).toBool();
}

void StitchThread::run(vw::ProgressCallback const& callback) {
  VELMORA_ASSERT(m_stitcher);
  // A local copy keeps the project alive for the clean-up lambda even after m_stitcher is reset or
  // replaced.
  const std::shared_ptr<VelmoraStitcher> stitcher = m_stitcher;
  // Readers of the final notes wait from here on; a gate that is held
  // already (a reader taking it briefly) is no reason not to stitch.
  stitcher->lock_notes();
  // Ends a stitch that stops early: whoever waits for a tile of its schedule
  // or for its final notes is woken instead of waiting for ever.
  auto end_early = [&stitcher] {
    if (stitcher->m_tile_status_set) stitcher->m_tile_status_set->abandon();
    stitcher->unlock_notes();
  };
  try {
    run_internal(callback);
  } catch (vw::Aborted const&) {
    end_early();
    throw;
  } catch (std::exception const& e) {
    end_early();
    global::unexpected_exception(e, __FILE__, __LINE__, "StitchThread");
    throw vw::Aborted("exception");
  } catch (...) {
    end_early();
    throw;
  }
  // Reached only after success: the stopwatch report is logged, the callback reports finished and
  // the project is dropped, so m_stitcher must be set again before the next start.
  log() << "Reporting finished from stitch thread\n";
  log() << vw::global_stopwatch_set().report();
  callback.report_finished();
  m_stitcher.reset();
  if (m_exit_after_blend) log() << "Exiting after blend\n";
}

void StitchThread::run_internal(vw::ProgressCallback const& callback) {
  VelmoraStitcher& stitcher = *m_stitcher;
  // Each step reports into its own slice of the overall range; project_pass2 gets no progress
  // callback.
  const vw::SubProgressCallback align_progress(callback, 0.0, 0.19);
  const vw::SubProgressCallback vignette_progress(callback, 0.19, 0.20);
  const vw::SubProgressCallback project1_progress(callback, 0.20, 0.24);
  const vw::SubProgressCallback blend1_progress(callback, 0.25, 0.35);
  const vw::SubProgressCallback blend2_progress(callback, 0.35, 1.0);

  // A failure after alignment may come from a full disk: the final error
  // report then says so.
  auto after_alignment = [&](char const* context, auto&& step) {
    try {
      step();
    } catch (vw::Aborted const&) {
      throw;
    } catch (std::exception const& e) {
      // With 99 MB or less free in the data directory (50 sets the flag, 100 does not),
      // global::out_of_disk_space is set before the error is logged and rethrown; vw::Aborted
      // above skips this.
      unsigned long free_mb = 0;
      if (m_steps->disk_free_space(stitcher.data_directory(), free_mb) && free_mb <= 99)
        global::out_of_disk_space = true;
      global::unexpected_exception(e, __FILE__, __LINE__, context);
      throw;
    }
  };

  // The switches are read once at the start of each run, so a change during a stitch takes effect
  // only on the next run.
  const bool vw_feature_matcher = read_switch("useVWFeatureMatcher");
  stitcher.m_match_set->set_feature_matcher(vw_feature_matcher
                                                ? VelmoraImageMatchSet::VW_FEATURE_MATCHER
                                                : VelmoraImageMatchSet::LOWE_FEATURE_MATCHER);
  // Alignment failures are logged but never checked against free disk space, unlike the later
  // steps.
  try {
    m_steps->align(stitcher, align_progress);
  } catch (vw::Aborted const&) {
    throw;
  } catch (std::exception const& e) {
    global::unexpected_exception(e, __FILE__, __LINE__, "stitcher->align");
    throw;
  }

  const bool draft = read_switch("draftComposite");
  const bool large_blend_region = read_switch("largeBlendRegion");
  const float blend_fraction = large_blend_region ? 0.5f : 0.125f;
  const bool mercator = read_switch("mercatorProjection");
  const bool half_size = read_switch("halfSize");
  // Half size sets a global subsample of 2, which also doubles the subsample of the pass-1
  // projection below.
  stitcher.m_global_subsample = half_size ? 2 : 1;

  after_alignment("stitcher->vignette_analysis", [&] {
    if (m_vignette_correction) {
      m_steps->set_camera_response(stitcher);
      // A curve given on the command line or read from the project stays.
      if (!stitcher.m_vignette_curve) {
        log() << "Doing vignette analysis\n";
        m_steps->vignette_analysis(stitcher, mercator, vignette_progress);
      }
    } else {
      stitcher.m_vignette_curve.reset();
    }
  });

  // The notes come after vignette analysis so the settings note can print the curve's
  // coefficients.
  add_notes_before_project(m_vignette_correction, draft, half_size, large_blend_region, mercator,
                           vw_feature_matcher);

  const int pass2_levels = VelmoraStitcher::m_pass2_levels;
  log() << "pass2_levels=" << pass2_levels << "\n";
  // Pass 1 is projected at subsample m_global_subsample << pass2_levels: with half size and 2
  // levels that is 2 << 2 = 8.
  const vw::Vector2i size1 =
      m_steps->projection_size(stitcher, stitcher.m_global_subsample << pass2_levels);
  log() << "projection_size for pass1 = " << size1 << "\n";
  log() << "Cylindrical projection = " << (mercator ? 1 : 0) << "\n";

  after_alignment("stitcher->project_pass1",
                  [&] { m_steps->project_pass1(stitcher, size1, mercator, project1_progress); });
  stitcher.add_note(500, "Original image properties:\n" + stitcher.m_condensed_metadata.human_readable());

  after_alignment("stitcher->blend_pass1", [&] {
    m_steps->blend_pass1(stitcher, size1, blend1_progress, draft, blend_fraction);
  });
  add_notes_after_pass(1);

  after_alignment("stitcher->blend_pass2", [&] {
    // Pass 2 is pass 1 scaled by 2^pass2_levels per axis, e.g. (1000, 500) with 2 levels gives
    // (4000, 2000).
    const vw::Vector2i size2 = size1 * (1 << pass2_levels);
    log() << "projection_size for pass2 = " << size2 << "\n";
    // Fills m_quadtree_info, from which the tile schedule below is built, so it must come first.
    m_steps->project_pass2(stitcher, size2);
    // In place before the signal, so that its receivers find it.
    stitcher.m_tile_status_set = std::make_shared<TileStatusSet>(stitcher.m_quadtree_info, pass2_levels);
    emit blend_pass1_done();
    // Without pass-2 levels the preview pyramid is the full resolution.
    if (pass2_levels >= 1)
      m_steps->blend_pass2(stitcher, size2, blend2_progress, draft, blend_fraction);
  });
  add_notes_after_pass(2);
}

void StitchThread::add_notes_before_project(bool vignette_correction, bool draft_composite,
                                            bool half_size, bool large_blend_region, bool mercator,
                                            bool vw_feature_matcher) {
  VelmoraStitcher& stitcher = *m_stitcher;
  // Clearing first lets a rerun on the same project start with fresh notes.
  stitcher.clear_notes();
  stitcher.add_note(100, ProductName::vpvname_for_notes(ProductName::stitcher) + "\n");

  std::string vignette_line;
  if (vignette_correction) {
    vignette_line = "  Vignette correction on";
    if (stitcher.m_vignette_curve) {
      const auto coefficients = stitcher.m_vignette_curve->params();
      // Only the first two curve parameters are shown, to three significant digits.
      vignette_line += string_printf(": c1=%.3g c2=%.3g\n", coefficients[0], coefficients[1]);
    } else {
      vignette_line += "\n";
    }
  } else {
    vignette_line = "  Vignette correction off\n";
  }
  std::string switch_lines;
  if (draft_composite)
    switch_lines += "  Combine images in draft mode (seams between pictures will be visible)\n";
  if (half_size) switch_lines += "  Build panorama at 50% scale (loses detail)\n";
  if (large_blend_region) switch_lines += "  Use larger blending region\n";
  if (mercator) switch_lines += "  Mercator projection\n";
  if (vw_feature_matcher) switch_lines += "  Use Vision Workbench feature matcher (experimental)\n";
  // "All default settings" appears only with vignette correction on and no switch set; with
  // correction off, the off line stands alone.
  if (vignette_correction && switch_lines.empty()) switch_lines = "  All default settings\n";
  stitcher.add_note(300, "Settings:\n" + vignette_line + switch_lines);

  // Low starts above and high below any real percentage, so the first overlap found sets both
  // ends.
  std::pair<double, double> horizontal(100.0, 0.0), vertical(100.0, 0.0);
  m_steps->find_overlap_range(stitcher, horizontal, vertical);
  const std::string overlaps = overlap_line("Horizontal", horizontal) + overlap_line("Vertical", vertical);
  if (!overlaps.empty()) stitcher.add_note(550, overlaps);
}

void StitchThread::add_notes_after_pass(int pass) {
  VelmoraStitcher& stitcher = *m_stitcher;
  // Written after each pass, so the stats reflect the machine at that point.
  stitcher.add_note(600, "Computer stats: " + computer_stats() + "\n");

  const double align = elapsed_seconds("VelmoraStitcher::align");
  const double vignette = elapsed_seconds("VelmoraStitcher::vignette_analysis");
  const double project1 = elapsed_seconds("VelmoraStitcher::project_pass1");
  const double blend1 = elapsed_seconds("VelmoraStitcher::blend_pass1");
  const double project2 = elapsed_seconds("VelmoraStitcher::project_pass2");
  const double blend2 = elapsed_seconds("VelmoraStitcher::blend_pass2");
  // The preview time covers every step up to the end of blend pass 1; the total adds projection
  // and blending of pass 2.
  const double preview = align + vignette + project1 + blend1;
  const double total = preview + project2 + blend2;
  // A project without pictures never gets this far; the guard keeps the
  // per-picture times finite all the same.
  const double n = std::max(1, stitcher.m_image_layout.num_images());

  // Keys 650 and 655 carry the in-progress message after pass 1 and the final timings after pass
  // 2.
  if (pass == 1) {
    stitcher.add_note(650, "Final image refinement in progress.\n");
    stitcher.add_note(655, string_printf("Preview currently showing, finished in %s (%s per picture)\n",
                                         format_time(preview).c_str(), format_time(preview / n).c_str()));
  } else {
    stitcher.add_note(650, string_printf("Total time %s (%s per picture)\n", format_time(total).c_str(),
                                         format_time(total / n).c_str()) +
                               string_printf("  Alignment: %s, Projection: %s, Blending: %s\n",
                                             format_time(align).c_str(),
                                             format_time(vignette + project1 + project2).c_str(),
                                             format_time(blend1 + blend2).c_str()));
    stitcher.add_note(655, string_printf("(Preview finished in %s)\n", format_time(preview).c_str()));
  }
  // After pass 1 the notes gate stays held, so readers waiting for final notes keep waiting.
  stitcher.finish_notes();
  // From here on the notes are final: a waiting upload goes on.
  if (pass == 2) stitcher.unlock_notes();
  log() << "Stitcher notes after pass " << pass << "\n" << stitcher.get_notes() << "\n";
}

// Rounds to whole seconds for the clock forms: 3725.4 gives "1:02:05", 59.6 gives "1:00".
std::string StitchThread::format_time(double seconds) {
  const int n = static_cast<int>(seconds + 0.5);
  if (n >= 3600) return string_printf("%d:%02d:%02d", n / 3600, (n % 3600) / 60, n % 60);
  if (n >= 60) return string_printf("%d:%02d", n / 60, n % 60);
  // Tests the unrounded value: 10.2 gives "10 seconds", while 9.96 falls through and gives "10.0
  // seconds".
  if (seconds >= 10.0) return string_printf("%d seconds", n);
  return string_printf("%.1f seconds", seconds);
}
