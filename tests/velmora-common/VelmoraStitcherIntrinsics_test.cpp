#include "velmora-common/VelmoraStitcherIntrinsics.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vw/Core/ProgressCallback.h>

#include "common/RunProcess.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/GeneratedShoot.h"
#include "tests/velmora-common/support/StitcherGrid.h"
#include "velmora-common/MatchedPoint.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

using ImagePtr = VelmoraStitcher::ImagePtr;
using velmora_test::rotation_x;
using velmora_test::rotation_y;

constexpr double true_focal_length = 800;
constexpr double true_k1 = 0.05;

// A true camera of cell (x, y): 800 x 600 pixels, pans of 0.4 and tilts of
// 0.3 radian per cell, a slight roll that differs from cell to cell.
RotatedSimpleCameraModel true_camera(int x, int y) {
  RotatedSimpleCameraModel c;
  c.pixel_size = vw::Vector2i(800, 600);
  c.center_pixel = vw::Vector2(400, 300);
  c.fl_in_pixels = true_focal_length;
  c.k1 = true_k1;
  c.rotation = rotation_y(0.4 * x) * rotation_x(-0.3 * y) * rotation_x(0.01 * (x - y));
  return c;
}

// A complete grid whose cameras know their size but carry wrong intrinsics
// and no rotation, and the exact matches of every neighbour pair (the
// cameras' points on a lattice of a, carried into b by the true cameras).
void make_matched_grid(VelmoraStitcher& stitcher, int columns, int rows) {
  RotatedSimpleCameraModel camera = true_camera(0, 0);
  camera.fl_in_pixels = 123;
  camera.k1 = 0.5;
  camera.rotation = vw::Matrix3x3::Zero();
  velmora_test::make_stitcher_grid(stitcher, columns, rows, camera);
  std::vector<VelmoraStitcher::ImagePair> pairs;
  stitcher.find_neighboring_image_pairs(stitcher.m_wrap_neighbors, pairs);
  for (const auto& [a, b] : pairs) {
    const RotatedSimpleCameraModel ca = true_camera(a->m_gridloc.x(), a->m_gridloc.y());
    const RotatedSimpleCameraModel cb = true_camera(b->m_gridloc.x(), b->m_gridloc.y());
    stitcher.m_match_set->add_matches(a, b, velmora_test::exact_lattice_matches(ca, cb, 40));
  }
}

vw::math::Vector<double> intrinsics(double focal_length, double k1) {
  vw::math::Vector<double> v(2);
  v[0] = focal_length;
  v[1] = k1;
  return v;
}

double angle_between(const vw::Matrix3x3& r1, const vw::Matrix3x3& r2) {
  const double c = ((r1.transpose() * r2).trace() - 1) / 2;
  return std::acos(std::min(1.0, std::max(-1.0, c)));
}

TEST(CameraIntrinsics, SettingTheIntrinsicsReachesEveryCamera) {
  VelmoraStitcher stitcher;
  make_matched_grid(stitcher, 2, 2);
  stitcher.m_max_focal_length = 5000;
  struct Case {
    std::vector<double> params;
    double focal_length, k1;
  } cases[] = {{{2000, 0.01}, 2000, 0.01}, {{2500}, 2500, 0}, {{7000, 0.2}, 5000, 0.2}};
  for (const Case& c : cases) {
    vw::math::Vector<double> params(c.params.size());
    for (std::size_t i = 0; i < c.params.size(); ++i) params[i] = c.params[i];
    stitcher.set_intrinsic_camera_model_params(params);
    for (const ImagePtr& image : stitcher.m_image_layout.m_images) {
      EXPECT_EQ(image->m_camera_model.fl_in_pixels, c.focal_length);
      EXPECT_EQ(image->m_camera_model.k1, c.k1);
    }
  }
}

TEST(CameraIntrinsics, PairAlignsTheFirstPictureRelativeToTheSecond) {
  VelmoraStitcher stitcher;
  make_matched_grid(stitcher, 2, 2);
  stitcher.set_intrinsic_camera_model_params(intrinsics(true_focal_length, true_k1));
  const ImagePtr a = stitcher.m_image_layout.grid_image(1, 1), b = stitcher.m_image_layout.grid_image(1, 0);
  b->m_camera_model.rotation = rotation_x(1.0);  // made the identity
  vw::Matrix3x3 relative = vw::Matrix3x3::Zero();
  const ErrorStats stats = stitcher.align_pair(a, b, &relative);
  EXPECT_EQ(b->m_camera_model.rotation, vw::Matrix3x3(vw::math::identity_matrix<3>()));
  EXPECT_EQ(relative, a->m_camera_model.rotation);
  const vw::Matrix3x3 expected = true_camera(1, 0).rotation.transpose() * true_camera(1, 1).rotation;
  EXPECT_LT(angle_between(relative, expected), 1e-9);
  EXPECT_DOUBLE_EQ(stats.m_total_weight, 1);  // one RMS for the pair
  EXPECT_LT(stats.rms(), 1e-6);

  // Pictures that are not grid neighbours are not aligned: a keeps the
  // identity and the stats stay empty.
  const ImagePtr c = stitcher.m_image_layout.grid_image(0, 0);
  stitcher.m_match_set->add_matches(a, c, *stitcher.m_match_set->find_matches(a, b));
  ErrorStats none;
  stitcher.align_closed_form(a, {c}, none);
  EXPECT_EQ(none.m_total_weight, 0);
  EXPECT_EQ(a->m_camera_model.rotation, vw::Matrix3x3(vw::math::identity_matrix<3>()));
}

TEST(CameraIntrinsics, ErrorIsTheRmsOverTrustedPairsAndTheSeamPairCountsAsZero) {
  VelmoraStitcher stitcher;
  stitcher.m_wrap_neighbors = true;
  make_matched_grid(stitcher, 3, 1);
  const ImagePtr p0 = stitcher.m_image_layout.grid_image(0, 0), p1 = stitcher.m_image_layout.grid_image(1, 0),
                 p2 = stitcher.m_image_layout.grid_image(2, 0);
  ASSERT_TRUE(stitcher.is_trusted_match(p2, p0));  // the closing pair of the row

  const vw::math::Vector<double> params = intrinsics(900, 0.02);  // wrong, so the pairs have errors
  stitcher.set_intrinsic_camera_model_params(params);
  const double r01 = stitcher.align_pair(p0, p1, nullptr).rms();
  const double r12 = stitcher.align_pair(p1, p2, nullptr).rms();
  EXPECT_GT(r01, 0.1);
  const double err = CameraModelError(&stitcher)(params);
  EXPECT_NEAR(err, std::sqrt((r01 * r01 + r12 * r12 + 0) / 3), 1e-9);

  // One rotation per trusted pair, under (second, first); the seam pair's
  // first picture found no adjacent partner and kept the identity.
  EXPECT_EQ(stitcher.m_pair_rotations.size(), 3u);
  const auto seam = stitcher.m_pair_rotations.find({p0, p2});
  ASSERT_NE(seam, stitcher.m_pair_rotations.end());
  EXPECT_EQ(seam->second, vw::Matrix3x3(vw::math::identity_matrix<3>()));
  const vw::Matrix3x3 expected01 = true_camera(1, 0).rotation.transpose() * true_camera(0, 0).rotation;
  EXPECT_LT(angle_between(stitcher.m_pair_rotations.at({p1, p0}), expected01), 0.05);

  // Without any trusted pair the objective has nothing to measure.
  VelmoraStitcher empty;
  make_matched_grid(empty, 1, 1);
  EXPECT_EQ(CameraModelError(&empty)(params), 0);
}

// Records the progress reports.
class RecordingProgress : public vw::ProgressCallback {
 public:
  void report_progress(double p) const override { reports.push_back(p); }
  void report_finished() const override { finished = true; }
  mutable std::vector<double> reports;
  mutable bool finished = false;
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CameraIntrinsics, FitRecoversFocalLengthAndDistortionFromExactMatches) {
  VelmoraStitcher stitcher;
  make_matched_grid(stitcher, 3, 2);
  RecordingProgress progress;
  LogCapture log;
  stitcher.find_camera_models(progress);
  const ImagePtr first = stitcher.m_image_layout.image(0);
  EXPECT_NEAR(first->m_camera_model.fl_in_pixels, true_focal_length, 1.0);
  EXPECT_NEAR(first->m_camera_model.k1, true_k1, 1e-3);
  EXPECT_EQ(stitcher.m_pixels_per_radian, first->m_camera_model.fl_in_pixels);
  for (const ImagePtr& image : stitcher.m_image_layout.m_images) {
    EXPECT_EQ(image->m_camera_model.fl_in_pixels, first->m_camera_model.fl_in_pixels);
    EXPECT_EQ(image->m_camera_model.k1, first->m_camera_model.k1);
  }
  EXPECT_EQ(progress.reports, (std::vector<double>{0, 0.5, 1.0}));
  EXPECT_TRUE(progress.finished);
  const std::string text = log.text();
  EXPECT_EQ(count(text, "Camera model: fl="), 1u) << text;
  EXPECT_EQ(count(text, "\nfl="), 0u);  // the evaluations log below the threshold
  EXPECT_EQ(stitcher.m_pair_rotations.size(), 7u);
}

TEST(CameraIntrinsics, FocalLengthBoundHoldsForTheCamerasOnly) {
  VelmoraStitcher stitcher;
  make_matched_grid(stitcher, 2, 1);
  stitcher.m_max_focal_length = 700;  // below the truth: no minimum below it
  stitcher.find_camera_models(vw::ProgressCallback::dummy_instance());
  for (const ImagePtr& image : stitcher.m_image_layout.m_images) EXPECT_EQ(image->m_camera_model.fl_in_pixels, 700);
  EXPECT_GT(stitcher.m_pixels_per_radian, 700);
}

TEST(CameraIntrinsics, NoTrustedNeighbourPairIsAClearError) {
  VelmoraStitcher stitcher;
  make_matched_grid(stitcher, 3, 1);
  stitcher.m_match_set->clear();
  // Only the closing pair of the row is trusted, and it is not adjacent.
  stitcher.m_wrap_neighbors = true;
  const ImagePtr p0 = stitcher.m_image_layout.grid_image(0, 0), p2 = stitcher.m_image_layout.grid_image(2, 0);
  std::vector<MatchedPoint> matches(12);
  stitcher.m_match_set->add_matches(p2, p0, matches);
  try {
    stitcher.find_camera_models(vw::ProgressCallback::dummy_instance());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no two neighbouring pictures"), std::string::npos) << e.what();
  }
  EXPECT_EQ(p0->m_camera_model.fl_in_pixels, 123);  // nothing changed
  EXPECT_EQ(stitcher.m_pixels_per_radian, 100);

  // One picture has no pair to need.
  VelmoraStitcher single;
  make_matched_grid(single, 1, 1);
  EXPECT_NO_THROW(single.find_camera_models(vw::ProgressCallback::dummy_instance()));
}

TEST(CameraIntrinsics, WithNothingToFitTheStartFocalLengthShows) {
  // One picture: the error is 0 everywhere, so each of the two runs ends on
  // its first stepped vertex, one focal step (1 pixel) above its start of
  // 10000 pixels, and k1 stays 0.
  VelmoraStitcher single;
  make_matched_grid(single, 1, 1);
  single.find_camera_models(vw::ProgressCallback::dummy_instance());
  EXPECT_EQ(single.m_pixels_per_radian, 10002);
  EXPECT_EQ(single.m_image_layout.image(0)->m_camera_model.fl_in_pixels, 10002);
  EXPECT_EQ(single.m_image_layout.image(0)->m_camera_model.k1, 0);
}

}  // namespace

namespace {

// End to end: the pictures of a generated shoot are matched on the grid and
// the fit finds the shoot's true focal length and distortion.
TEST(CameraIntrinsics, FitRecoversTheTrueCameraOfAGeneratedShoot) {
  velmora_test::TempDir folder;
  const std::string shoot = folder / "shoot";
  const std::string command = velmora_test::shoot_command(
      shoot, "--rows 2 --cols 3 --size 480x360 --source-hfov 100 --overlap 0.35 --k1 0.1 --exposure-stops 0 --seed 11"
             " --threads 2");
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string camera_file = folder / "camera.txt";
  const std::string dump = "/usr/bin/python3 -c \"import json, sys; c = json.load(open(sys.argv[1]))['camera']; "
                           "print(repr(c['f_px']), repr(c['k1']))\" '" +
                           shoot + "/truth.json' > '" + camera_file + "'";
  ASSERT_EQ(std::system(dump.c_str()), 0) << dump;
  double focal_length = 0, k1 = 0;
  std::ifstream(camera_file) >> focal_length >> k1;
  ASSERT_GT(focal_length, 0);

  VelmoraStitcher stitcher;
  ImageLayout& layout = stitcher.m_image_layout;
  layout.m_major_size = 2;  // rows, shot column by column, downward, rightward
  std::ifstream list(shoot + "/images.txt");
  for (std::string name; std::getline(list, name) && !name.empty();)
    layout.insert_image(layout.num_images(), std::make_shared<VelmoraStitcherImage>(shoot + "/" + name));
  layout.update_layout();
  ASSERT_EQ(layout.m_size, vw::Vector2i(3, 2));

  stitcher.find_or_compute_grid_matches(vw::ProgressCallback::dummy_instance());
  stitcher.set_camera_model_size_if_needed();
  std::vector<VelmoraStitcher::ImagePair> trusted;
  stitcher.find_matching_image_pairs(trusted);
  EXPECT_EQ(trusted.size(), 7u);
  stitcher.find_camera_models(vw::ProgressCallback::dummy_instance());

  const RotatedSimpleCameraModel& camera = layout.image(0)->m_camera_model;
  // Matches of 480 x 360 pictures locate keypoints to a fraction of a
  // pixel: within 1 % of the focal length (about 6 pixels here) and 0.01 of
  // k1 (the fit is about 0.5 % and 0.001 off).
  EXPECT_NEAR(camera.fl_in_pixels, focal_length, 0.01 * focal_length);
  EXPECT_NEAR(camera.k1, k1, 0.01);
  EXPECT_EQ(stitcher.m_pixels_per_radian, camera.fl_in_pixels);
}

}  // namespace
