#include "velmora-common/ImagePairError.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/velmora-common/support/StitcherGrid.h"
#include "velmora-common/MatchedPoint.h"
#include "velmora-common/VelmoraImageMatchSet.h"

namespace {

using vw::math::Vector;
using ImagePtr = VelmoraStitcher::ImagePtr;
using velmora_test::rotation_z;

// A columns x rows grid of 3000 x 2000 pictures, focal length 3000, head
// steps of 0.5 and 0.4 radian; column-major list order (column-first).
void make_grid(VelmoraStitcher& stitcher, int columns, int rows) {
  RotatedSimpleCameraModel camera;
  camera.pixel_size = vw::Vector2i(3000, 2000);
  camera.fl_in_pixels = 3000;
  velmora_test::make_stitcher_grid(stitcher, columns, rows, camera);
  stitcher.m_velmora_model.pan_increment = 0.5;
  stitcher.m_velmora_model.tilt_increment = 0.4;
  stitcher.m_velmora_model.equator_row = 1;
}

// n matches, each carrying point1 exactly onto point2 for two cameras of
// the same orientation and centre.
std::vector<MatchedPoint> identical_matches(int n) {
  std::vector<MatchedPoint> matches(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) matches[std::size_t(i)].point1 = matches[std::size_t(i)].point2 = vw::Vector2(100 * i, 50 * i);
  return matches;
}

std::vector<int> range(int first, int count) {
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

TEST(AllImagePairsError, ParameterLayoutAndPairsOfAFourByThreeGrid) {
  struct Case {
    bool intrinsics, model, wrap;
    int nparams, base, pairs;
  };
  for (const Case& c : {Case{false, false, false, 36, 0, 17}, Case{true, true, false, 42, 6, 17},
                        Case{false, true, true, 40, 4, 20}, Case{true, false, true, 38, 2, 20}}) {
    SCOPED_TRACE(c.nparams);
    VelmoraStitcher stitcher;
    make_grid(stitcher, 4, 3);
    stitcher.m_wrap_neighbors = c.wrap;
    AllImagePairsError<VmdImagePairError> error(&stitcher);
    error.m_with_intrinsics = c.intrinsics;
    error.m_with_model = c.model;
    Vector<double> params, scales;
    error.initialize(params, scales);
    EXPECT_EQ(error.nparams(), c.nparams);
    ASSERT_EQ(params.size(), std::size_t(c.nparams));
    ASSERT_EQ(error.num_pairs(), std::size_t(c.pairs));
    // Image i's rotation starts at base + 3i; a pair's columns are the
    // shared adapters, then its two pictures'.
    const auto& pair0 = dynamic_cast<const ImagePairError&>(error.pair(0));
    const int i1 = 0, i2 = 3;  // cells (0,0) and (1,0), column-major
    EXPECT_EQ(pair0.m_image2, stitcher.m_image_layout.image(i2));
    std::vector<int> expected = range(0, c.base);
    for (int i : {i1, i2})
      for (int k : range(c.base + 3 * i, 3)) expected.push_back(k);
    EXPECT_EQ(pair0.param_indices(), expected);
    if (c.intrinsics) {
      EXPECT_EQ(params[0], 3000);
      EXPECT_EQ(scales[0], 1.0);
      EXPECT_EQ(scales[1], 0.001);
    }
    if (c.model) {
      EXPECT_EQ(params[c.intrinsics ? 2 : 0], 0.5);
      EXPECT_EQ(scales[c.intrinsics ? 2 : 0], 0.01);
    }
    for (int k = c.base; k < c.nparams; ++k) EXPECT_EQ(params[k], 0.0);
  }
}

TEST(AllImagePairsError, StartVectorMatchesTheHeadModelExactly) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 4, 3);
  stitcher.m_wrap_neighbors = true;
  AllImagePairsError<VmdImagePairError> error(&stitcher);
  error.m_with_intrinsics = error.m_with_model = true;
  Vector<double> params, scales;
  error.initialize(params, scales);
  ErrorVector residuals;
  error.eval(residuals, params);
  EXPECT_EQ(residuals.m_residuals.size(), 60u);
  EXPECT_NEAR(residuals.rms(), 0, 1e-9);

  // A corrected picture disturbs exactly the pairs it belongs to.
  params[6 + 3 * 5 + 2] = 0.01;
  ErrorVector moved;
  error.eval(moved, params);
  EXPECT_GT(moved.rms(), 1e-4);
}

TEST(AllImagePairsError, ParamsToModelToParamsRoundTrip) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 3, 2);
  stitcher.m_image_layout.image(4)->m_camera_model.fl_in_pixels = 1234;  // differs before
  AllImagePairsError<VmdImagePairError> error(&stitcher);
  error.m_with_intrinsics = error.m_with_model = true;
  Vector<double> params, scales;
  error.initialize(params, scales);
  params[0] = 2000;
  params[1] = 0.01;
  params[2] = 0.61;
  params[3] = -0.33;
  params[4] = 0.7;
  params[5] = 0.02;
  params[6 + 3 * 2 + 2] = M_PI / 2;  // picture 2: a quarter turn about camera z
  params[6 + 3 * 4 + 1] = 5e-11;     // picture 4: below the axis threshold
  ErrorStats stats;
  error.eval(stats, params);

  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(stitcher.m_image_layout.image(i)->m_camera_model.fl_in_pixels, 2000);
    EXPECT_EQ(stitcher.m_image_layout.image(i)->m_camera_model.k1, 0.01);
  }
  const ImagePtr image2 = stitcher.m_image_layout.image(2);
  const vw::Matrix3x3 expected = stitcher.m_velmora_model.compute_orientation(image2->m_gridloc) * rotation_z(M_PI / 2);
  EXPECT_LT((image2->m_camera_model.rotation - expected).cwiseAbs().maxCoeff(), 1e-12);
  const ImagePtr image4 = stitcher.m_image_layout.image(4);
  const vw::Matrix3x3 base4 = stitcher.m_velmora_model.compute_orientation(image4->m_gridloc);
  EXPECT_LT((image4->m_camera_model.rotation - base4).cwiseAbs().maxCoeff(), 1e-9);

  Vector<double> again, again_scales;
  error.initialize(again, again_scales);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(again[k], params[k]) << k;
  for (int k = 6; k < error.nparams(); ++k) EXPECT_EQ(again[k], 0.0) << k;  // corrections start at zero
}

TEST(AllImagePairsError, PanTiltPenalties) {
  // 3000 x 2000 pictures at focal length 3000 in 10 columns.
  const PanTiltPenalties p = pan_tilt_penalties(3000, vw::Vector2i(3000, 2000), 10, -0.85, 0.7, 1e6);
  EXPECT_NEAR(p.hfov, 0.927295, 1e-6);
  EXPECT_NEAR(p.pan_limit, (0.927295218 + 2 * M_PI) / 9, 1e-8);
  EXPECT_NEAR(p.pan, 1e6 * 0.0488355, 0.1);
  EXPECT_NEAR(p.vfov, 0.643501, 1e-6);
  EXPECT_NEAR(p.tilt, 1e6 * 0.0564989, 0.1);
  EXPECT_EQ(p.focal_length, 0);
  EXPECT_NEAR(pan_tilt_penalties(1.2e6, vw::Vector2i(3000, 2000), 10, 0, 0, 1e6).focal_length, 2e5, 1e-6);
  // Two columns: the field of view itself is the limit; one column: no cap.
  EXPECT_EQ(pan_tilt_penalties(3000, vw::Vector2i(3000, 2000), 2, 0, 0, 1e6).pan_limit, p.hfov);
  EXPECT_EQ(pan_tilt_penalties(3000, vw::Vector2i(3000, 2000), 1, 0, 0, 1e6).pan_limit, p.hfov);
  EXPECT_EQ(pan_tilt_penalties(3000, vw::Vector2i(3000, 2000), 10, 0.8, -0.6, 1e6).pan, 0);
}

TEST(AllImagePairsError, ConstrainedPairAddsThreePenaltiesOfWeightOne) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 10, 1);
  stitcher.m_constrain_pan_tilt = true;
  stitcher.m_velmora_model.pan_increment = -0.85;
  stitcher.m_velmora_model.tilt_increment = 0.7;
  AllImagePairsError<VmdImagePairError> error(&stitcher);
  Vector<double> params, scales;
  error.initialize(params, scales);
  ASSERT_EQ(error.num_pairs(), 9u);
  ErrorVector residuals;
  error.pair(0).eval(residuals);
  ASSERT_EQ(residuals.m_residuals.size(), 6u);
  EXPECT_NEAR(residuals.m_residuals[4], 4.88355e4, 1);
  EXPECT_NEAR(residuals.m_residuals[5], 5.64989e4, 1);
  EXPECT_NEAR(residuals.m_total_weight, 1e-4 + 3, 1e-12);
}

// The head-model prior of a pair whose second camera is turned 0.001 radian
// away from the model: measured at the cameras' focal length (3000) by
// default, at the output scale (m_pixels_per_radian) when that is asked for.
TEST(AllImagePairsError, HeadModelPriorIsMeasuredAtTheFocalLengthUnlessAskedOtherwise) {
  for (const bool at_focal_length : {true, false}) {
    SCOPED_TRACE(at_focal_length);
    VelmoraStitcher stitcher;
    make_grid(stitcher, 2, 1);
    stitcher.m_pixels_per_radian = 1000;
    stitcher.m_head_prior_at_focal_length = at_focal_length;
    AllImagePairsError<VmdImagePairError> error(&stitcher);
    Vector<double> params, scales;
    error.initialize(params, scales);
    params[3 + 2] = 0.001;  // the second picture's rotation correction about z
    ErrorStats stats;
    error.eval(stats, params);
    EXPECT_NEAR(stats.rms(), (at_focal_length ? 3000 : 1000) * 0.001, 1e-6);
  }
}

TEST(AllImagePairsError, MasterPairsAnchorToFixedPictures) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 2, 1);
  auto master = std::make_shared<VelmoraStitcher>();
  make_grid(*master, 2, 1);
  for (const ImagePtr& image : master->m_image_layout.m_images) image->m_camera_model.rotation = rotation_z(0.1);
  stitcher.add_master(master);
  AllImagePairsError<VmdImagePairError> error(&stitcher);
  error.m_with_intrinsics = error.m_with_model = true;
  Vector<double> params, scales;
  error.initialize(params, scales);
  // The neighbour pair, then one pair per cell with the master's picture.
  ASSERT_EQ(error.num_pairs(), 3u);
  const auto& master_pair = dynamic_cast<const ImagePairError&>(error.pair(2));
  EXPECT_EQ(master_pair.m_image1, stitcher.m_image_layout.grid_image(1, 0));
  EXPECT_EQ(master_pair.m_image2, master->m_image_layout.grid_image(1, 0));
  EXPECT_EQ(master_pair.m_param_adapters.size(), 3u);
  EXPECT_EQ(master_pair.param_indices(), (std::vector<int>{0, 1, 2, 3, 4, 5, 9, 10, 11}));
  params[6 + 2] = 0.3;
  params[0] = 2500;
  ErrorStats stats;
  error.eval(stats, params);
  for (const ImagePtr& image : master->m_image_layout.m_images) {
    EXPECT_EQ(image->m_camera_model.rotation, rotation_z(0.1));
    EXPECT_EQ(image->m_camera_model.fl_in_pixels, 3000.0);
  }
}

TEST(AllImagePairsError, EmptyGridAndUntrustedFeaturePairs) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 1, 1);
  AllImagePairsError<VmdFmImagePairError> none(&stitcher);
  Vector<double> params, scales;
  none.initialize(params, scales);
  EXPECT_EQ(none.num_pairs(), 0u);
  ErrorVector residuals;
  none.eval(residuals, params);
  EXPECT_TRUE(residuals.m_residuals.empty());
  EXPECT_EQ(residuals.rms(), 0);

  // 9 stored matches are one short of trust: only the head-model residuals.
  make_grid(stitcher, 3, 1);
  stitcher.m_match_set->add_matches(stitcher.m_image_layout.image(0), stitcher.m_image_layout.image(1),
                                    identical_matches(9));
  AllImagePairsError<VmdFmImagePairError> joint(&stitcher);
  joint.initialize(params, scales);
  ErrorVector joint_residuals;
  joint.eval(joint_residuals, params);
  EXPECT_EQ(joint_residuals.m_residuals.size(), 6u);
  AllImagePairsError<FmImagePairError> features(&stitcher);
  features.initialize(params, scales);
  ErrorVector feature_residuals;
  features.eval(feature_residuals, params);
  EXPECT_TRUE(feature_residuals.m_residuals.empty());
  EXPECT_EQ(features.num_pairs(), 2u);
}

TEST(AllImagePairsError, TrustedPairAddsFeatureResidualsFirst) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 3, 1);
  const ImagePtr a = stitcher.m_image_layout.image(0), b = stitcher.m_image_layout.image(1);
  for (const ImagePtr& image : stitcher.m_image_layout.m_images)
    image->m_camera_model.center_pixel = vw::Vector2(1500, 1000);
  // Only (a, b) is trusted; the pair (b, c) has no stored list.
  stitcher.m_match_set->add_matches(a, b, identical_matches(10));
  AllImagePairsError<VmdFmImagePairError> error(&stitcher);
  Vector<double> params, scales;
  error.initialize(params, scales);
  ErrorVector residuals;
  error.eval(residuals, params);
  // 10 matches x (x, y) and 3 rotation residuals for (a, b), then the 3
  // rotation residuals of (b, c); the features weigh 1 together.
  ASSERT_EQ(residuals.m_residuals.size(), 26u);
  EXPECT_NEAR(residuals.m_total_weight, 1 + 2e-4, 1e-12);
  // The head model turns b away from a, so the matches land elsewhere.
  EXPECT_GT(std::abs(residuals.m_residuals[2]), 100);

  // The same residuals as the stitcher's own global measure, which the
  // refinement reports.
  ErrorVector features_only;
  AllImagePairsError<FmImagePairError> fm(&stitcher);
  fm.initialize(params, scales);
  fm.eval(features_only, params);
  EXPECT_NEAR(stitcher.compute_global_error().rms(), features_only.rms(), 1e-9);
  for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ(features_only.m_residuals[k], residuals.m_residuals[k]);
}

TEST(AllImagePairsError, SparseJacobianEqualsDenseNumericalOne) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 3, 2);
  stitcher.m_constrain_pan_tilt = true;
  stitcher.m_wrap_neighbors = true;
  AllImagePairsError<VmdImagePairError> error(&stitcher);
  error.m_with_intrinsics = error.m_with_model = true;
  Vector<double> params, scales;
  error.initialize(params, scales);
  // Away from the start so that every derivative is in play, the pan
  // increment beyond its limit so that the penalty has a slope.
  params[2] = 2.5;
  for (int k = 6; k < error.nparams(); ++k) params[k] = 0.01 * ((k * 7) % 5 - 2);

  SparseJacobian<double> sparse;
  sparse.m_ncols = error.nparams();
  for (std::size_t i = 0; i < error.num_pairs(); ++i) {
    SparseColMatrix<double> block;
    compute_block_jacobian(error.pair(i), block, params);
    sparse.m_nrows += int(block.m_matrix.rows());
    sparse.m_blocks.push_back(block);
  }
  const vw::math::Matrix<double> j = sparse.to_dense();

  ErrorVector base;
  error.eval(base, params);
  ASSERT_EQ(std::size_t(sparse.m_nrows), base.m_residuals.size());
  double worst = 0, largest = 0;
  for (int c = 0; c < error.nparams(); ++c) {
    Vector<double> moved = params;
    const double h = std::abs(params[c]) * 1e-7 + 1e-7;
    moved[c] += h;
    ErrorVector r;
    error.eval(r, moved);
    for (std::size_t k = 0; k < r.m_residuals.size(); ++k) {
      const double d = (r.m_residuals[k] - base.m_residuals[k]) / h;
      worst = std::max(worst, std::abs(d - j(Eigen::Index(k), c)));
      largest = std::max(largest, std::abs(d));
    }
  }
  // Same steps, same residuals: the blocks agree with the dense estimate
  // but for rounding, and no pair depends on a parameter outside its block.
  EXPECT_GT(largest, 1);
  EXPECT_LT(worst, 1e-6);
}

}  // namespace

namespace {

TEST(AllImagePairsErrorDeathTest, ShortVectorFailsBeforeAnyModelIsWritten) {
  VelmoraStitcher stitcher;
  make_grid(stitcher, 2, 1);
  AllImagePairsError<VmdImagePairError> error(&stitcher);
  Vector<double> params, scales;
  error.initialize(params, scales);
  const Vector<double> short_params(params.size() - 1);
  ErrorStats stats;
  EXPECT_DEATH(error.eval(stats, short_params), "params.size\\(\\) == m_nparams");
}

}  // namespace
