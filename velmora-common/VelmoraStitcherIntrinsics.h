// The objective of the camera intrinsics fit: one focal length and one
// radial distortion coefficient k1 shared by every camera, measured by
// aligning each trusted pair of neighbouring pictures on its own in closed
// form (orthogonal Procrustes on the matched rays) and taking the root mean
// square, over pairs, of each pair's RMS reprojection distance in pixels.
// Minimised by Nelder-Mead in VelmoraStitcher::find_camera_models.
#pragma once

#include <memory>

#include <vw/Core/ProgressCallback.h>

#include <vw/Math/Vector.h>

class VelmoraStitcher;
namespace velmora {
class WorkerPool;
}

class CameraModelError {
 public:
  // Keeps global::max_num_threads threads, which fit the pairs of a call
  // side by side.
  explicit CameraModelError(VelmoraStitcher* stitcher);
  ~CameraModelError();

  // params: (focal length in pixels, k1), or the focal length alone (k1 0).
  // Writes them into every camera, aligns every trusted pair (the second
  // picture at the identity, the first relative to it, also kept in the
  // stitcher's m_pair_rotations under (second, first)) and returns the error
  // in pixels; 0 without trusted pairs.
  double operator()(const vw::math::Vector<double>& params) const;

  VelmoraStitcher* m_stitcher;

 private:
  std::unique_ptr<velmora::WorkerPool> m_workers;
};

// Fits the intrinsics again, as VelmoraStitcher::find_camera_models does,
// but from the cameras' current focal length and k1, and with one
// Nelder-Mead run instead of two: after outlier matches were dropped the
// earlier fit is close, the search from the fixed start would cost as much
// as the first fit, and a run from a converged result is already a restart.
void refit_camera_models(VelmoraStitcher& stitcher, vw::ProgressCallback const& progress);
