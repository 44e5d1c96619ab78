// The alignment driver: grid matching, the camera intrinsics (fitted, or taken
// from a master project), three head-model fits each followed by a sparse
// Levenberg-Marquardt refinement of the rotations, and the levelling; with
// the optional checkpoint after matching, the debug scene files and the
// closing error summary.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Core/Stopwatch.h>

#include "common/Global.h"
#include "libupload/Utils.h"
#include "velmora-common/ImagePairError.h"
#include "velmora-common/VelmoraStitcher.h"
#include "velmora-common/VelmoraStitcherIntrinsics.h"

namespace {

std::string size_text(vw::Vector2i const& size) { return velmora::string_printf("%d x %d", size.x(), size.y()); }

// Intrinsics fits after the first when outlier matches are dropped: one
// normally settles it, the second catches what a much-improved fit reveals.
constexpr int max_outlier_rounds = 3;

std::string master_name(VelmoraStitcher const& master) {
  return master.m_velmora_filename.empty() ? std::string("(unsaved)") : master.m_velmora_filename;
}

}  // namespace

// --- Masters -------------------------------------------------------------------

std::shared_ptr<VelmoraStitcher> VelmoraStitcher::reference_master() const {
  return m_masters.empty() ? nullptr : m_masters.front();
}

void VelmoraStitcher::check_masters() {
  vw::Vector2i const grid = m_image_layout.m_size;
  for (auto const& master : m_masters) {
    std::string const context = "The master project " + master_name(*master);
    ImageLayout const& layout = master->m_image_layout;
    if (layout.m_size != grid)
      throw std::runtime_error(context + " has a grid of " + size_text(layout.m_size) + " pictures, this project " +
                               size_text(grid) + "; a master must have the same number of columns and rows");
    if (master->m_composite_bbox_proj.empty())
      throw std::runtime_error(context + " has not been stitched (it holds no panorama area); stitch it first");
    for (int y = 0; y < grid.y(); ++y)
      for (int x = 0; x < grid.x(); ++x) {
        ImagePtr const ours = m_image_layout.grid_image(x, y);
        ImagePtr const theirs = layout.grid_image(x, y);
        if (!theirs)
          throw std::runtime_error(context + " has no picture in column " + std::to_string(x + 1) + ", row " +
                                   std::to_string(y + 1));
        if (!ours) continue;  // this project's own grid is checked by grid matching
        ours->set_camera_model_size_if_needed();
        theirs->set_camera_model_size_if_needed();
        vw::Vector2i const a = ours->m_camera_model.pixel_size, b = theirs->m_camera_model.pixel_size;
        if (a != b)
          throw std::runtime_error(context + ": its picture " + theirs->info() + " is " + size_text(b) +
                                   " pixels but " + ours->info() + " of this project is " + size_text(a) +
                                   "; a master must be stitched from pictures of the same size");
      }
  }
}

// --- The driver ----------------------------------------------------------------------

double VelmoraStitcher::align(vw::ProgressCallback const& progress) {
  vw::ScopedWatch align_watch("VelmoraStitcher::align");
  auto log = []() -> std::ostream& { return vw::vw_out(vw::DebugMessage, "console"); };
  // A master that cannot stand in for this project is refused before any
  // picture is matched.
  check_masters();

  bool const output_ive = global::output_ive;
  std::string const scene_folder = data_directory();
  if (output_ive) {
    std::error_code error;
    std::filesystem::create_directories(scene_folder, error);
    if (error)
      throw std::runtime_error("Could not create the folder " + scene_folder +
                               " for the debug scene files: " + error.message());
  }
  auto debug_scene = [&](char const* name) {
    if (output_ive) output_feature_match_vectors(scene_folder + "/" + name);
  };

  {
    vw::ScopedWatch watch("VelmoraStitcher::align/compute grid matches");
    log() << "\n*** Compute grid matches\n";
    find_or_compute_grid_matches(vw::SubProgressCallback(progress, 0, 0.4));
  }

  summarize_image_metadata();
  set_camera_model_size_if_needed();
  for (auto const& master : m_masters) master->set_camera_model_size_if_needed();
  debug_scene("matches_pre_opt.ive");

  if (!m_save_matches_filename.empty()) {
    XmlNode const tree = to_xml();
    log() << "Writing matches to " << m_save_matches_filename << "\n";
    // Written to a temporary file and renamed: a failure throws naming the
    // file and leaves any previous checkpoint whole.
    tree.to_file(m_save_matches_filename);
  }

  if (auto const master = reference_master()) {
    // Copy every cell's whole camera, so that the output lines up with the
    // master's panorama and its area.
    for (int y = 0; y < m_image_layout.m_size.y(); ++y)
      for (int x = 0; x < m_image_layout.m_size.x(); ++x)
        m_image_layout.grid_image(x, y)->m_camera_model = master->m_image_layout.grid_image(x, y)->m_camera_model;
    m_pixels_per_radian = master->m_pixels_per_radian;
    if (m_reject_outlier_matches) reject_outlier_matches();
  } else {
    vw::ScopedWatch watch("VelmoraStitcher::align/find camera intrinsic");
    log() << "\n*** Find camera intrinsic model\n";
    if (!m_reject_outlier_matches) {
      find_camera_models(vw::SubProgressCallback(progress, 0.4, 0.5));
    } else {
      // Fit, drop the matches the fit contradicts, fit again from there,
      // until a fit leaves nothing to drop: a project saved with the kept
      // matches then aligns to the same result (up to the minimiser's
      // tolerance) when opened again.
      find_camera_models(vw::SubProgressCallback(progress, 0.4, 0.45));
      double from = 0.45;
      for (int round = 0; round < max_outlier_rounds && reject_outlier_matches() > 0; ++round) {
        double const to = from + (0.5 - from) / 2;
        refit_camera_models(*this, vw::SubProgressCallback(progress, from, to));
        from = to;
      }
      progress.report_progress(0.5);
      progress.abort_if_requested();
    }
  }
  debug_scene("matches_camera_models.ive");

  // No greedy alignment step exists any more; the header and the scene file
  // keep the log and the debug files in their familiar order.
  log() << "\n*** Greedy feature-based alignment start\n";
  debug_scene("matches_greedy.ive");

  vw::ProgressCallback const& silent = vw::ProgressCallback::dummy_instance();
  find_velmora_model(silent);
  debug_scene("matches_vmd.ive");

  // One refinement pass: its joint error lives, and its stopwatch runs, from
  // the building of the error to the pass's scene file.
  auto refine = [&]<class T>(std::type_identity<T>, char const* watch_name, char const* from, bool free_model,
                             double progress_from, double progress_to, char const* scene) {
    vw::ScopedWatch watch(watch_name);
    AllImagePairsError<T> error(this);
    error.m_with_intrinsics = free_model;
    error.m_with_model = free_model;
    double const rms =
        find_extrinsics(from, error, vw::SubProgressCallback(progress, progress_from, progress_to));
    debug_scene(scene);
    return rms;
  };
  // Rotations only, against the head model's relative rotations.
  double const e1 = refine(std::type_identity<VmdImagePairError>(), "VelmoraStitcher::align/find_extrinsics vmd",
                           "Velmora model", false, 0.55, 0.6, "matches_vmd_global.ive");
  find_velmora_model(silent);
  // Rotations only, against the head model and the matches.
  double const e2 =
      refine(std::type_identity<VmdFmImagePairError>(), "VelmoraStitcher::align/find_extrinsics vmd_fm",
             "Velmora model, features", false, 0.6, 0.8, "matches_vmd_fm_global.ive");
  find_velmora_model(silent);
  // Rotations, the shared intrinsics and the head model together.
  double const e3 = refine(std::type_identity<VmdFmImagePairError>(),
                           "VelmoraStitcher::align/find_extrinsics+intrinsics+vmd vmd_fm", "Velmora model, features",
                           true, 0.8, 0.99, "matches_vmd_fm_intr_global.ive");
  if (m_masters.empty()) {
    m_pixels_per_radian = m_image_layout.image(0)->m_camera_model.fl_in_pixels;
    vw::SubProgressCallback const levelling(progress, 0.99, 1.0);
    level_panorama(levelling);
    // Levelling reports nothing itself; the caller still sees the step end.
    levelling.report_finished();
  }

  // The last head-model fit's inputs are of no use beyond this alignment.
  m_last_head_model_fit = HeadModelFit();

  // No greedy and no purely feature-based stage exists: their errors are 0.
  double const none = 0;
  log() << "\n*** Overall errors, in rms pixels:\n"
        << "Greedy alignment: " << none << "\n"
        << "Feature-based alignment: " << none << "\n"
        << "Velmora-model-based alignment: " << e1 << "\n"
        << "Velmora-model + feature-based alignment: " << e2 << "\n"
        << "Velmora-model + feature-based alignment, using intrinsics and VMD: " << e3 << "\n";
  return 0.0;
}
