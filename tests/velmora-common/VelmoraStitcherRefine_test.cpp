// Extrinsic refinement on synthetic shoots whose true picture rotations
// differ from the head model's by known noise: the sparse Levenberg-Marquardt
// brings every picture back to its true rotation, reports progress once per
// Jacobian and passes a cancel through.
#include "velmora-common/VelmoraStitcher.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <vw/Core/Exception.h>
#include <vw/Core/ProgressCallback.h>

#include "tests/common/support/LogCapture.h"
#include "tests/velmora-common/support/RecordingProgress.h"
#include "tests/velmora-common/support/SyntheticGrid.h"
#include "velmora-common/ImagePairError.h"

namespace {

using velmora_test::RecordingProgress;

// A shoot whose pictures sit at the head model's rotation turned by a random
// rotation of up to noise_degrees each, with exact matches for those true
// rotations; the pictures are then put back at the head model's rotation,
// where the head-model fit leaves them before the refinement.
struct NoisyShoot {
  VelmoraStitcher stitcher;
  std::vector<vw::Matrix3x3> truth;

  NoisyShoot(int columns, int rows, double noise_degrees, unsigned seed = 7) {
    velmora_test::SyntheticGrid grid;
    grid.columns = columns;
    grid.rows = rows;
    grid.size = vw::Vector2i(1200, 800);
    grid.pan = 0.55;
    grid.tilt = 0.45;
    grid.equator_row = 1;
    grid.roll = 0.02;
    grid.match_step = 100;
    grid.keep_cameras = true;
    const std::vector<vw::Matrix3x3> model = velmora_test::make_synthetic_grid(stitcher, grid);
    stitcher.m_velmora_model.pan_increment = grid.pan;
    stitcher.m_velmora_model.tilt_increment = grid.tilt;
    stitcher.m_velmora_model.equator_row = grid.equator_row;
    stitcher.m_velmora_model.camera_roll = grid.roll;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(-1, 1);
    const auto& images = stitcher.m_image_layout.m_images;
    for (std::size_t i = 0; i < images.size(); ++i) {
      const vw::Vector3 axis(unit(random), unit(random), unit(random));
      const double angle = noise_degrees * M_PI / 180 * std::abs(unit(random));
      truth.push_back(model[i] * vw::Matrix3x3(Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix()));
      images[i]->m_camera_model.rotation = truth.back();
    }
    std::vector<VelmoraStitcher::ImagePair> pairs;
    stitcher.find_neighboring_image_pairs(false, pairs);
    for (const auto& [a, b] : pairs) EXPECT_GE(velmora_test::add_synthetic_matches(stitcher, a, b, grid.match_step), 10);
    for (std::size_t i = 0; i < images.size(); ++i) images[i]->m_camera_model.rotation = model[i];
  }

  // The largest angle, in degrees, between a picture's rotation and its
  // truth, after the one common turn of the whole panorama that neither a
  // match nor a relative rotation can see.
  double worst_degrees_to_truth() const {
    return velmora_test::max_rotation_error_degrees(truth, velmora_test::rotations(stitcher));
  }
};

TEST(ExtrinsicRefinement, PoseNoiseIsRemovedInTheDriversThreeRuns) {
  NoisyShoot shoot(4, 3, 1.0);
  VelmoraStitcher& stitcher = shoot.stitcher;
  LogCapture log;
  const double start_rms = stitcher.compute_global_error().rms();
  ASSERT_GT(start_rms, 3);
  ASSERT_GT(shoot.worst_degrees_to_truth(), 0.5);

  // First run: only the rotations against the head model, which they
  // already match: the pictures stay, and the feature error is reported.
  AllImagePairsError<VmdImagePairError> model_only(&stitcher);
  EXPECT_NEAR(stitcher.find_extrinsics("Velmora model", model_only, vw::ProgressCallback::dummy_instance()),
              start_rms, 1e-6 * start_rms);

  AllImagePairsError<VmdFmImagePairError> features(&stitcher);
  const double rms =
      stitcher.find_extrinsics("Velmora model, features", features, vw::ProgressCallback::dummy_instance());
  EXPECT_LT(rms, 0.01);
  EXPECT_EQ(rms, stitcher.compute_global_error().rms());
  EXPECT_LT(shoot.worst_degrees_to_truth(), 0.001);

  AllImagePairsError<VmdFmImagePairError> everything(&stitcher);
  everything.m_with_intrinsics = everything.m_with_model = true;
  EXPECT_LT(stitcher.find_extrinsics("Velmora model, features", everything, vw::ProgressCallback::dummy_instance()),
            0.01);
  EXPECT_LT(shoot.worst_degrees_to_truth(), 0.001);
  EXPECT_NEAR(stitcher.m_image_layout.image(0)->m_camera_model.fl_in_pixels, 1000, 0.5);

  const std::string text = log.text();
  EXPECT_NE(text.find("*** Finding extrinsic models from Velmora model: start\n"), std::string::npos);
  EXPECT_NE(text.find("*** Found extrinsic models from Velmora model, features. Results:\n"), std::string::npos);
  EXPECT_NE(text.find("*** Finding extrinsic models+intrinsic model+velmora model from Velmora model, features: "
                      "start\n"),
            std::string::npos);
  EXPECT_NE(text.find("\neConvergedRelTolerance\n"), std::string::npos);
}

TEST(ExtrinsicRefinement, WrongFocalLengthAndHeadModelAreRefinedInTheLastRun) {
  NoisyShoot shoot(5, 2, 0.3, 11);
  VelmoraStitcher& stitcher = shoot.stitcher;
  for (const auto& image : stitcher.m_image_layout.m_images) image->m_camera_model.fl_in_pixels = 1030;
  stitcher.m_velmora_model.pan_increment += 0.01;
  stitcher.m_velmora_model.camera_roll = 0;
  LogCapture log;
  AllImagePairsError<VmdFmImagePairError> everything(&stitcher);
  everything.m_with_intrinsics = everything.m_with_model = true;
  const double rms =
      stitcher.find_extrinsics("Velmora model, features", everything, vw::ProgressCallback::dummy_instance());
  EXPECT_LT(rms, 0.01);
  for (const auto& image : stitcher.m_image_layout.m_images) {
    EXPECT_NEAR(image->m_camera_model.fl_in_pixels, 1000, 0.5);
    EXPECT_NEAR(image->m_camera_model.k1, 0, 1e-3);
  }
  EXPECT_LT(shoot.worst_degrees_to_truth(), 0.001);
}

TEST(ExtrinsicRefinement, ProgressOncePerJacobianAndCancel) {
  NoisyShoot shoot(3, 2, 1.0);
  LogCapture log;
  RecordingProgress progress;
  AllImagePairsError<VmdFmImagePairError> error(&shoot.stitcher);
  shoot.stitcher.find_extrinsics("Velmora model, features", error, progress);
  const std::vector<double>& r = progress.values;
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r.front(), 0.0);
  // 0, one report per Jacobian, 1 at the end, and the callback's own 1 when
  // the task is reported finished.
  for (std::size_t n = 1; n + 2 < r.size(); ++n) EXPECT_DOUBLE_EQ(r[n], std::min(double(n), 20.0) / 20) << n;
  EXPECT_EQ(r[r.size() - 2], 1.0);
  EXPECT_EQ(r.back(), 1.0);

  // A cancel raised at the first Jacobian's report ends the run there.
  NoisyShoot again(3, 2, 1.0);
  RecordingProgress cancel(2);
  AllImagePairsError<VmdFmImagePairError> cancelled(&again.stitcher);
  EXPECT_THROW(again.stitcher.find_extrinsics("Velmora model, features", cancelled, cancel), vw::Aborted);
  EXPECT_EQ(cancel.values, (std::vector<double>{0, 0.05}));
}

TEST(ExtrinsicRefinement, NothingToRefineStillReportsTheGlobalError) {
  // One picture: no pair, an empty residual vector, nothing to do.
  NoisyShoot shoot(1, 1, 1.0);
  const std::vector<vw::Matrix3x3> before = velmora_test::rotations(shoot.stitcher);
  LogCapture log;
  AllImagePairsError<VmdFmImagePairError> no_pairs(&shoot.stitcher);
  EXPECT_EQ(shoot.stitcher.find_extrinsics("Velmora model", no_pairs, vw::ProgressCallback::dummy_instance()), 0);
  // Written back from the start values: the head model's rotation again.
  EXPECT_LT(velmora_test::rotation_angle_degrees(before[0].transpose() * velmora_test::rotations(shoot.stitcher)[0]),
            1e-6);
  EXPECT_NE(log.text().find("\neDidNotConverge\n"), std::string::npos);
}

}  // namespace
