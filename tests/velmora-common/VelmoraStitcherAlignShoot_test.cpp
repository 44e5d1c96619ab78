// End-to-end test of the alignment on a rendered shoot with exact ground
// truth: a 3 x 4 grid from the test-shoot generator is matched, aligned and
// saved; the rotations must agree with the truth up to one global rotation,
// the horizon must come out level, and the project file must hold the result.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vw/Core/ProgressCallback.h>

#include "libupload/Utils.h"
#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/GeneratedShoot.h"
#include "tests/velmora-common/support/ShootTruth.h"
#include "tests/velmora-common/support/SyntheticGrid.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

// Renders the shoot into folder, with its truth.txt. The head's tilt has no
// jitter: with it, the true rows of picture centres are themselves not level,
// and levelling cannot recover the true horizon to a tenth of a degree (with
// the default 0.25-degree jitter it comes out 0.12 degree off, while the
// rotations still agree to 0.02 degree).
void make_shoot(std::string const& folder) {
  std::string const command =
      velmora_test::shoot_command(folder, "--source-hfov 100 --rows 3 --cols 4 --size 640x480 --k1 0.05 --seed 7 "
                                          "--jitter-tilt 0 --threads 2") +
      " && " + velmora_test::truth_text_command(folder);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("could not make the test shoot in " + folder);
}

}  // namespace

TEST(AlignShootTest, ThreeByFourShootIsAlignedLevelAndSaved) {
  velmora_test::TempDir dir;
  std::string const shoot = dir / "shoot";
  make_shoot(shoot);
  velmora_test::ShootTruth const shoot_truth = velmora_test::read_shoot_truth(shoot);
  double const true_focal_length = shoot_truth.focal_length;
  std::map<std::string, vw::Matrix3x3> const& truth = shoot_truth.rotations;
  ASSERT_EQ(truth.size(), 12u);

  LogCapture log;
  VelmoraStitcher stitcher;
  ImageLayout& layout = stitcher.m_image_layout;
  velmora_test::load_shoot_pictures(stitcher, shoot, 3);  // rows, shot column-first, downward, rightward
  ASSERT_EQ(layout.m_size, vw::Vector2i(4, 3));
  stitcher.m_velmora_filename = dir / "pano.velmora";

  stitcher.align(vw::ProgressCallback::dummy_instance());
  stitcher.save_project_file();

  std::vector<vw::Matrix3x3> expected, estimated;
  for (auto const& picture : layout.m_images) {
    expected.push_back(truth.at(picture->m_filename.filename().string()));
    estimated.push_back(picture->m_camera_model.rotation);
  }
  vw::Matrix3x3 global;
  double const worst = velmora_test::max_rotation_error_degrees(expected, estimated, &global);
  // The panorama's vertical axis in the true world: tilted sideways (the
  // horizon's slope seen at the middle of the panorama) and forwards.
  vw::Vector3 const up = global * vw::Vector3(0, 1, 0);
  double const roll = std::atan2(up.x(), up.y()) * 180 / M_PI;
  double const pitch = std::atan2(up.z(), up.y()) * 180 / M_PI;
  std::cout << velmora::string_printf(
      "[ figures  ] worst rotation error %.4f deg, horizon slope %.4f deg, forward tilt %.4f deg, focal length "
      "%.2f px (true %.2f), k1 %.4f (true 0.05)\n",
      worst, roll, pitch, layout.image(0)->m_camera_model.fl_in_pixels, true_focal_length,
      layout.image(0)->m_camera_model.k1);
  EXPECT_LT(worst, 0.05);
  EXPECT_LT(std::abs(roll), 0.1);

  std::string const text = log.text();
  auto count = [&text](std::string const& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // One intrinsics fit, and one more after each round that dropped outlier
  // matches.
  EXPECT_EQ(count("Camera model: fl="),
            1u + count("Outlier matches dropped: ") - count("Outlier matches dropped: 0\n"));
  EXPECT_EQ(count("*** Finding extrinsic models+intrinsic model+velmora model from Velmora model, features: start"),
            1u);
  EXPECT_EQ(count("Greedy alignment: 0\n"), 1u);
  EXPECT_EQ(count("Feature-based alignment: 0\n"), 1u);

  // The project file holds the aligned cameras and the output scale.
  VelmoraStitcher reopened;
  reopened.open_project_file(stitcher.m_velmora_filename);
  ASSERT_EQ(reopened.m_image_layout.num_images(), 12);
  EXPECT_EQ(reopened.m_pixels_per_radian, stitcher.m_pixels_per_radian);
  for (int i = 0; i < 12; ++i) {
    RotatedSimpleCameraModel const& a = reopened.m_image_layout.image(i)->m_camera_model;
    RotatedSimpleCameraModel const& b = layout.image(i)->m_camera_model;
    EXPECT_EQ(a.fl_in_pixels, b.fl_in_pixels);
    EXPECT_EQ(a.k1, b.k1);
    EXPECT_EQ(a.rotation, b.rotation) << i;
  }
}
