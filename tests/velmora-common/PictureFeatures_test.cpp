// Keypoints of a picture record: the same keypoints as the extraction from
// the file, read through the picture and logged under its grid name.
#include "velmora-common/PictureFeatures.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"
#include "tests/velmora-common/support/PictureFiles.h"

namespace {

TEST(PictureFeatures, ReadThroughThePictureAndNamedByItsCell) {
  velmora_test::TempDir folder;
  // Large and textured, so that extraction finds plenty of keypoints.
  velmora_test::PictureFile file(folder / "shot.JPG", 2000, 1500);
  file.textured = true;
  velmora_test::write_picture_files({file});
  FeatureExtractionSettings settings;
  // 2000 columns against a limit of 500 gives a subsample of 4, since 2000 / 4 = 500.
  settings.max_x_dim = 500;

  std::vector<vw::ip::InterestPoint> expected;
  // The reference: extraction straight from the file under the name "shot", with the same
  // settings.
  compute_features_from_file(file.path, "shot", settings, expected);
  ASSERT_GT(expected.size(), 10u);

  VelmoraStitcherImage picture(file.path);
  // A valid grid cell (1, 0) makes the log name the picture X1Y0.
  picture.m_gridloc_valid = true;
  picture.m_gridloc = vw::Vector2i(1, 0);
  LogCapture log;
  std::vector<vw::ip::InterestPoint> points;
  compute_features(picture, settings, points);
  const std::string text = log.text();
  // (251, 1) asked of 2000 columns: decoded at 1/4, not halved afterwards.
  EXPECT_NE(text.find("Opening image " + file.path + " at subsample 4\n"), std::string::npos) << text;
  // Decoding already reached the limit, so no second reduction may be logged.
  EXPECT_EQ(text.find("Reduced image"), std::string::npos) << text;
  EXPECT_NE(text.find("Image " + file.path + " X1Y0: found " + std::to_string(points.size()) + " keypoints\n"),
            std::string::npos)
      << text;
  // The picture reports its full size, not the decoded one.
  EXPECT_EQ(picture.get_size(), vw::Vector2i(2000, 1500));

  auto record = [](vw::ip::InterestPoint const& p) {
    return std::make_tuple(p.x, p.y, p.scale, p.orientation, p.descriptor);
  };
  ASSERT_EQ(points.size(), expected.size());
  // Position, scale, orientation and descriptor must match exactly, keypoint by keypoint, in the
  // same order.
  for (size_t i = 0; i < points.size(); ++i) EXPECT_TRUE(record(points[i]) == record(expected[i])) << "keypoint " << i;
}

TEST(PictureFeatures, UnreadablePictureLeavesTheListAlone) {
  velmora_test::TempDir folder;
  StitcherImage picture(folder / "missing.jpg");
  std::vector<vw::ip::InterestPoint> points{vw::ip::InterestPoint(3, 4)};
  // The failed read throws before anything is written, so the single existing point (3, 4)
  // survives.
  EXPECT_THROW(compute_features(picture, FeatureExtractionSettings(), points), vw::IOErr);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].x, 3);
}

}  // namespace
