// Camera intrinsics fit: Nelder-Mead over (focal length, k1) of the error of
// closed-form pairwise alignments, and the closed-form alignment itself.
#include "velmora-common/VelmoraStitcherIntrinsics.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <vw/Core/Log.h>
#include <vw/Core/Stopwatch.h>

#include "common/AbortHandler.h"
#include "common/Global.h"
#include "common/NelderMeadMinimizer.h"
#include "common/ParallelFor.h"
#include "libupload/Utils.h"
#include "velmora-common/ImageMatchSet.h"
#include "velmora-common/RotationAlignment.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

CameraModelError::CameraModelError(VelmoraStitcher* stitcher)
    : m_stitcher(stitcher), m_workers(std::make_unique<velmora::WorkerPool>(global::max_num_threads)) {}

CameraModelError::~CameraModelError() = default;

double CameraModelError::operator()(const vw::math::Vector<double>& params) const {
  VelmoraStitcher& stitcher = *m_stitcher;
  stitcher.set_intrinsic_camera_model_params(params);
  std::vector<VelmoraStitcher::ImagePair> pairs;
  stitcher.find_matching_image_pairs(pairs);
  // The pairs are fitted side by side, touching no picture; their results
  // then go to the pictures and the sum in pair order, as the pairs aligned
  // one after the other would leave them. The fits' log lines, when written
  // at all, keep their order on one thread.
  struct alignas(64) PairFit {  // a cache line of its own for each thread's writes
    vw::Matrix3x3 rotation;
    ErrorStats stats;
  };
  std::vector<PairFit> fits(pairs.size());
  auto fit = [&](std::size_t i) {
    fits[i].stats = stitcher.fit_pair_rotation(pairs[i].first, pairs[i].second, fits[i].rotation);
  };
  if (vw::debug_level() >= vw::VerboseDebugMessage)
    velmora::parallel_for(pairs.size(), 1, fit);
  else
    m_workers->run(pairs.size(), fit);
  double sum = 0;
  int n = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const VelmoraStitcher::ImagePair& pair = pairs[i];
    pair.second->m_camera_model.rotation = vw::math::identity_matrix<3>();
    pair.first->m_camera_model.rotation = fits[i].rotation;
    stitcher.m_pair_rotations[VelmoraStitcher::ImagePair(pair.second, pair.first)] = fits[i].rotation;
    const double r = fits[i].stats.rms();
    sum += r * r;
    ++n;
  }
  const double err = n == 0 ? 0.0 : std::sqrt(sum / n);
  vw::vw_out(vw::VerboseDebugMessage, "console")
      << velmora::string_printf("fl=%g, k1=%g, err=%g\n", params[0], params.size() > 1 ? params[1] : 0.0, err);
  return err;
}

namespace {

// Nelder-Mead over (focal length, k1) from params: one run, then, with
// restart, a second from the first one's result with a fresh simplex; the
// cameras and the output scale get the result.
void fit_camera_models(VelmoraStitcher& stitcher, vw::math::Vector<double> params, bool restart,
                       vw::ProgressCallback const& progress) {
  vw::ScopedWatch watch("find_camera_models");
  vw::math::Vector<double> scales(2);
  scales[0] = 1.0;
  scales[1] = 0.001;
  CameraModelError objective(&stitcher);
  NelderMeadMinimizer minimizer;
  const double tolerance = 0.001;
  const int max_iterations = 2000;

  progress.report_progress(0);
  progress.abort_if_requested();
  // Whether a run converged does not matter: params holds its best vertex.
  minimizer.minimize(params, scales, tolerance, objective, max_iterations);
  if (restart) {
    progress.report_progress(0.5);
    progress.abort_if_requested();
    // A second run from the first one's result, with a fresh simplex.
    minimizer.minimize(params, scales, tolerance, objective, max_iterations);
  }
  progress.report_progress(1.0);
  progress.abort_if_requested();
  progress.report_finished();

  // The cameras hold the minimiser's last trial: evaluate the result once
  // more so that they hold the result.
  const double err = objective(params);
  vw::vw_out(vw::DebugMessage, "console")
      << velmora::string_printf("Camera model: fl=%g, k1=%g, err=%g\n", params[0], params[1], err);
  stitcher.m_pixels_per_radian = params[0];
}

}  // namespace

void VelmoraStitcher::set_camera_model_size_if_needed() {
  for (const ImagePtr& image : m_image_layout.m_images) {
    VELMORA_ASSERT(image.get() != nullptr);
    image->set_camera_model_size_if_needed();
  }
}

void VelmoraStitcher::find_camera_models(vw::ProgressCallback const& progress) {
  // With no pair to align the objective is 0 everywhere, and the start
  // values would come back as if they had been fitted.
  if (m_image_layout.num_images() > 1) {
    std::vector<ImagePair> pairs;
    find_matching_image_pairs(pairs);
    bool any_adjacent = false;
    for (const ImagePair& pair : pairs) any_adjacent = any_adjacent || images_are_neighbors(pair.first, pair.second);
    if (!any_adjacent) {
      throw std::runtime_error(velmora::string_printf(
          "Cannot fit the camera's focal length and distortion: no two neighbouring pictures of the %d x %d grid "
          "share enough matched features (at least 10). Check the grid size and shooting order, and that "
          "neighbouring pictures overlap",
          m_image_layout.m_size.x(), m_image_layout.m_size.y()));
    }
  }

  vw::math::Vector<double> params(2);
  params[0] = 10000;
  params[1] = 0;
  fit_camera_models(*this, params, true, progress);
}

void refit_camera_models(VelmoraStitcher& stitcher, vw::ProgressCallback const& progress) {
  vw::math::Vector<double> params(2);
  const RotatedSimpleCameraModel& camera = stitcher.m_image_layout.image(0)->m_camera_model;
  params[0] = camera.fl_in_pixels;
  params[1] = camera.k1;
  // The start is a converged fit's result: one run from it, with its fresh
  // simplex, is already the restart that the second run of a fit from the
  // fixed start gives.
  fit_camera_models(stitcher, params, false, progress);
}

void VelmoraStitcher::set_intrinsic_camera_model_params(vw::math::Vector<double> const& params) {
  VELMORA_ASSERT(1 <= params.size() && params.size() <= 2);
  const double focal_length = params[0] > m_max_focal_length ? m_max_focal_length : params[0];
  const double k1 = params.size() == 2 ? params[1] : 0.0;
  for (const ImagePtr& image : m_image_layout.m_images) {
    VELMORA_ASSERT(image.get() != nullptr);
    image->m_camera_model.fl_in_pixels = focal_length;
    image->m_camera_model.k1 = k1;
  }
}

namespace {

// The closed-form alignment of one picture: camera, image's own (at the
// identity first), is rotated to best carry its rays of the matches with
// every trusted, adjacent picture of aligned onto their world rays, through
// the camera camera_of gives for that picture; the RMS reprojection distance
// goes to stats once (weight 1). Reads the stitcher only.
template <class CameraOf>
void closed_form_fit(const VelmoraStitcher& stitcher, const VelmoraStitcher::ImagePtr& image,
                     RotatedSimpleCameraModel& camera, std::vector<VelmoraStitcher::ImagePtr> const& aligned,
                     CameraOf const& camera_of, ErrorStats& stats) {
  camera.rotation = vw::math::identity_matrix<3>();
  std::ostream& log = vw::vw_out(vw::VerboseDebugMessage, "console");
  log << "Aligning " << image->info() << " closed form to:\n";

  // Rays of the matches: this camera's own (its rotation is the identity
  // now) and the aligned picture's world ray, with the pixels they came from.
  std::vector<vw::Vector3> own_rays, world_rays;
  std::vector<vw::Vector2> own_pixels;
  for (const VelmoraStitcher::ImagePtr& other : aligned) {
    if (!VelmoraStitcher::images_are_neighbors(image, other) || !stitcher.is_trusted_match(image, other)) continue;
    log << other->info() << ": ";
    const ImageMatchSet::MatchListPtr matches = stitcher.m_match_set->find_matches(image, other);
    if (!matches) {
      log << "no matches\n";
      continue;
    }
    log << matches->size() << " matches\n";
    const RotatedSimpleCameraModel& other_camera = camera_of(other);
    for (const MatchedPoint& match : *matches) {
      own_rays.push_back(camera.pixel_to_vector(match.point1));
      world_rays.push_back(other_camera.pixel_to_vector(match.point2));
      own_pixels.push_back(match.point1);
    }
  }
  if (own_rays.empty()) {
    log << "No matches\n";
    return;
  }

  vw::Matrix3x3 rotation;
  rotation_alignment(own_rays, world_rays, rotation);
  camera.rotation = rotation;
  ErrorStats local;
  for (std::size_t k = 0; k < world_rays.size(); ++k)
    local.add((camera.point_to_pixel(world_rays[k]) - own_pixels[k]).norm(), 1);
  log << "Alignment error: " << local.rms() << " pixels RMS\n";
  stats.add(local.rms(), 1);
}

}  // namespace

ErrorStats VelmoraStitcher::fit_pair_rotation(ImagePtr const& a, ImagePtr const& b, vw::Matrix3x3& r) const {
  RotatedSimpleCameraModel own = a->m_camera_model;
  RotatedSimpleCameraModel other = b->m_camera_model;
  other.rotation = vw::math::identity_matrix<3>();
  ErrorStats stats;
  closed_form_fit(*this, a, own, {b}, [&other](const ImagePtr&) -> const RotatedSimpleCameraModel& { return other; },
                  stats);
  r = own.rotation;
  return stats;
}

ErrorStats VelmoraStitcher::align_pair(ImagePtr a, ImagePtr b, vw::Matrix3x3* r) {
  vw::Matrix3x3 rotation;
  const ErrorStats stats = fit_pair_rotation(a, b, rotation);
  b->m_camera_model.rotation = vw::math::identity_matrix<3>();
  a->m_camera_model.rotation = rotation;
  if (r) *r = rotation;
  return stats;
}

void VelmoraStitcher::align_closed_form(ImagePtr image, std::vector<ImagePtr> const& aligned, ErrorStats& stats) {
  closed_form_fit(*this, image, image->m_camera_model, aligned,
                  [](const ImagePtr& other) -> const RotatedSimpleCameraModel& { return other->m_camera_model; },
                  stats);
}
