// Head-model fit: the pan and tilt increments, equator row and camera roll of
// the robotic head, by downhill-simplex minimisation (three restarted runs)
// of the trusted pairs' feature reprojection error with every picture placed
// at the rotation the model predicts for its grid cell.
#include "velmora-common/VelmoraStitcher.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <vector>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>
#include <vw/Core/Stopwatch.h>
#include <vw/Math/Vector.h>

#include "common/AbortHandler.h"
#include "common/Global.h"
#include "common/ParallelFor.h"
#include "common/NelderMeadMinimizer.h"
#include "libupload/Utils.h"
#include "velmora-common/ErrorStats.h"
#include "velmora-common/VelmoraImageMatchSet.h"

// The head-model objective. Not free of effects: every call writes the head
// model and every picture's rotation. The trusted pairs, and the camera-space
// rays of their matches, are taken once: only rotations change during a fit.
// The pairs' residuals are computed side by side, each pair into a record of
// its own, and added up on one thread in pair order: the sums of a
// single-threaded loop, bit for bit.
class VelmoraModelError {
 public:
  explicit VelmoraModelError(VelmoraStitcher* stitcher)
      : m_stitcher(stitcher), m_workers(global::max_num_threads) {
    std::vector<VelmoraStitcher::ImagePair> pairs;
    m_stitcher->find_matching_image_pairs(pairs);
    for (const VelmoraStitcher::ImagePair& pair : pairs) {
      const ImageMatchSet::MatchListPtr matches = m_stitcher->m_match_set->find_matches(pair.first, pair.second);
      VELMORA_ASSERT(matches.get() != nullptr);
      m_pairs.push_back({pair.first, pair.second, matches, camera_space_rays(pair.first->m_camera_model, *matches)});
    }
    m_residuals.resize(m_pairs.size());
  }

  // params: pan increment, tilt increment, equator row and (optionally)
  // camera roll. Returns the RMS of the trusted pairs' reprojection error
  // and of a steep penalty on a pan increment beyond one turn over the grid.
  double operator()(const vw::math::Vector<double>& params) const {
    VELMORA_ASSERT(params.size() == 3 || params.size() == 4);
    ErrorStats stats;
    VelmoraModel& model = m_stitcher->m_velmora_model;
    const double cap = pan_cap(m_stitcher->m_image_layout.m_size.x());
    model.pan_increment = params[0] > cap ? cap : params[0];
    // Added even when zero, so the penalty's weight always enters the RMS
    // and the error scale does not jump at the cap.
    stats.add(std::max(0.0, params[0] - cap), 1e6);
    model.tilt_increment = params[1];
    model.equator_row = params[2];
    if (params.size() == 4) model.camera_roll = params[3];

    for (const VelmoraStitcher::ImagePtr& image : m_stitcher->m_image_layout.m_images)
      image->m_camera_model.rotation = model.compute_orientation(image->m_gridloc);
    m_workers.run(m_pairs.size(), [this](std::size_t i) {
      const TrustedPair& pair = m_pairs[i];
      ErrorRecord& record = m_residuals[i].record;
      record.clear();
      add_feature_alignment_error(pair.a->m_camera_model.rotation, pair.rays, pair.b->m_camera_model, *pair.matches,
                                  m_stitcher->m_robust_matching, record, 1.0);
    });
    for (const PairResiduals& residuals : m_residuals) residuals.record.replay_into(stats);

    const double err = stats.rms();
    vw::vw_out(vw::VerboseDebugMessage, "console") << "err = " << err << "\n";
    return err;
  }

  // Every value the objective reads besides the parameters: the grid, each
  // picture's cell and lens, the model's fixed links, the trusted pairs and
  // their matches, and the whole camera of a master's picture in a pair.
  // (The grid's rotations are the objective's own output, and so are the
  // joint angles of the driven links.)
  std::vector<double> inputs() const {
    std::vector<double> in;
    auto add_lens = [&](const RotatedSimpleCameraModel& camera) {
      in.insert(in.end(), {double(camera.pixel_size.x()), double(camera.pixel_size.y()), camera.center_pixel.x(),
                           camera.center_pixel.y(), camera.fl_in_pixels, camera.k1});
    };
    const ImageLayout& layout = m_stitcher->m_image_layout;
    in.insert(in.end(), {double(layout.m_size.x()), double(layout.m_size.y()), double(m_stitcher->m_robust_matching)});
    std::map<const VelmoraStitcherImage*, double> position;
    for (const VelmoraStitcher::ImagePtr& image : layout.m_images) {
      position[image.get()] = double(position.size());
      in.insert(in.end(), {double(image->m_gridloc.x()), double(image->m_gridloc.y())});
      add_lens(image->m_camera_model);
    }
    const VelmoraModel& model = m_stitcher->m_velmora_model;
    in.insert(in.end(), {double(model.pan_link), double(model.tilt_link), double(model.roll_link)});
    for (std::size_t i = 0; i < model.links.size(); ++i) {
      const DhLink& link = model.links[i];
      const bool driven = int(i) == model.pan_link || int(i) == model.tilt_link || int(i) == model.roll_link;
      in.insert(in.end(), {link.alpha, link.a, link.d, driven ? 0.0 : link.theta});
    }
    for (const TrustedPair& pair : m_pairs) {
      for (const VelmoraStitcher::ImagePtr& image : {pair.a, pair.b}) {
        auto at = position.find(image.get());
        if (at != position.end()) {
          in.push_back(at->second);
          continue;
        }
        in.push_back(-1);
        const vw::Matrix3x3& rotation = image->m_camera_model.rotation;
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) in.push_back(rotation(r, c));
        add_lens(image->m_camera_model);
      }
      in.push_back(double(pair.matches->size()));
      for (const MatchedPoint& match : *pair.matches)
        in.insert(in.end(), {match.point1.x(), match.point1.y(), match.point2.x(), match.point2.y()});
    }
    return in;
  }

  // The largest pan increment: one full turn over the grid's column steps.
  static double pan_cap(int columns) { return 2 * M_PI / std::max(1, columns - 1); }

  struct TrustedPair {
    VelmoraStitcher::ImagePtr a, b;
    ImageMatchSet::MatchListPtr matches;
    std::vector<vw::Vector3> rays;  // of the matches' first points, in a's camera frame
  };

  VelmoraStitcher* m_stitcher;
  std::vector<TrustedPair> m_pairs;
  mutable velmora::WorkerPool m_workers;
  // Each pair's record on cache lines of its own: the threads filling
  // neighbouring records would otherwise fight over the lines.
  struct alignas(64) PairResiduals {
    ErrorRecord record;
  };
  mutable std::vector<PairResiduals> m_residuals;  // of each pair, at the last call
};

void VelmoraStitcher::find_velmora_model(vw::ProgressCallback const& progress) {
  vw::vw_out(vw::DebugMessage, "console") << "\n*** Finding Velmora model\n";
  vw::ScopedWatch stopwatch("find_velmora_model");

  const ImagePtr first = m_image_layout.image(0);
  VELMORA_ASSERT(first.get() != nullptr);
  const RotatedSimpleCameraModel& camera = first->m_camera_model;
  const double hfov = 2 * std::atan2(camera.pixel_size.x() / 2.0, camera.fl_in_pixels);
  const double vfov = 2 * std::atan2(camera.pixel_size.y() / 2.0, camera.fl_in_pixels);

  vw::math::Vector<double> params(4);
  params[0] = 0.75 * hfov;
  params[1] = 0.75 * vfov;
  params[2] = (m_image_layout.m_size.y() - 1) / 2.0;
  params[3] = 0;
  // One degree for the increments and the roll's tenth of it; ten "degrees"
  // (0.17 rows) for the equator row.
  vw::math::Vector<double> scales(4);
  scales[0] = 0.017453292519943295;
  scales[1] = 0.017453292519943295;
  scales[2] = 0.17453292519943295;
  scales[3] = 0.0017453292519943296;

  NelderMeadMinimizer minimizer;
  VelmoraModelError error(this);
  std::vector<double> inputs = error.inputs();
  for (std::size_t i = 0; i < params.size(); ++i) inputs.push_back(params[i]);
  progress.report_progress(0);
  progress.abort_if_requested();
  // Compared bit for bit: -0 and 0 may not lead the search the same way.
  const std::vector<double>& last = m_last_head_model_fit.inputs;
  const bool same_inputs = inputs.size() == last.size() &&
                           std::memcmp(inputs.data(), last.data(), inputs.size() * sizeof(double)) == 0;
  if (same_inputs && m_last_head_model_fit.params.size() == params.size()) {
    vw::vw_out(vw::DebugMessage, "console") << "The inputs are those of the last fit: its minimum holds\n";
    params = m_last_head_model_fit.params;
    progress.report_progress(0.5);
    progress.abort_if_requested();
  } else {
    m_last_head_model_fit = HeadModelFit();
    minimizer.minimize(params, scales, 0.001, error, 2000);
    progress.report_progress(0.5);
    progress.abort_if_requested();
    // Restarts with a fresh simplex around the best vertex escape a collapsed
    // simplex.
    minimizer.minimize(params, scales, 0.001, error, 2000);
    minimizer.minimize(params, scales, 0.001, error, 2000);
    m_last_head_model_fit.inputs = std::move(inputs);
    m_last_head_model_fit.params = params;
  }
  progress.report_progress(1);
  progress.abort_if_requested();
  progress.report_finished();

  // The last evaluation of a run need not be at its best vertex.
  error(params);
  vw::vw_out(vw::DebugMessage, "console")
      << velmora::string_printf("Velmora model found: %s\n", m_velmora_model.description().c_str());
  // Measured before the line starts: building the pair list logs a line of
  // its own.
  const double rms = compute_global_error().rms();
  vw::vw_out(vw::DebugMessage, "console") << "Global error is " << rms << " pixels RMS\n";
  m_head_model_error = rms;
}
