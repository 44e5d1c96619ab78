// Feature extraction front end: grey conversion, 2 x 2 reduction, the
// reduction loop and its log lines, mapping back to picture pixels, the
// reduced reading of picture files.

#include "velmora-common/FeatureExtraction.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>

#include "tests/common/support/LogCapture.h"
#include "tests/common/support/TempDir.h"

namespace {

using RGB = vw::PixelRGB<vw::uint8>;

// Narrows each argument to uint8, so callers keep components within 0..255.
RGB rgb(int r, int g, int b) {
  RGB p;
  p[0] = vw::uint8(r);
  p[1] = vw::uint8(g);
  p[2] = vw::uint8(b);
  return p;
}

// Grey background with bright Gaussian blobs (centre x, y, sigma in pixels).
vw::ImageView<RGB> blob_picture(int cols, int rows, std::vector<std::array<double, 3>> blobs) {
  vw::ImageView<RGB> image(cols, rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      // The background grey is 40 and a blob centre adds 200, so a lone blob peaks at 240.
      double v = 40.0;
      for (const auto& b : blobs) {
        const double d2 = (x - b[0]) * (x - b[0]) + (y - b[1]) * (y - b[1]);
        // A blob counts only within five sigma (d2 < 25 sigma^2); beyond that its term is at most
        // 200 * exp(-12.5), less than a thousandth of a grey level.
        if (d2 < 25 * b[2] * b[2]) v += 200.0 * std::exp(-d2 / (2 * b[2] * b[2]));
      }
      // Overlapping blobs can pass 255, so the sum is clamped and then truncated to an integer
      // level.
      const int g = int(std::min(v, 255.0));
      image(x, y) = rgb(g, g, g);
    }
  return image;
}

// The fixed orientation of 0.25 lets tests check that mapping leaves orientation untouched.
vw::ip::InterestPoint point_at(float x, float y, float scale) {
  vw::ip::InterestPoint ip;
  ip.x = x;
  ip.y = y;
  ip.scale = scale;
  ip.orientation = 0.25f;
  return ip;
}

// vw::write_image chooses the format from the extension, so the .png and .jpg names below decide
// how each picture is read back.
void write_picture(const std::string& path, vw::ImageView<RGB> const& image) {
  vw::write_image(path, image);
}

}  // namespace

// Grey is the mean of the three channels divided by 255: white gives 1 and black gives 0, and pure
// red gives 255 / 3 = 85, with 85 / 255 = 1/3.
TEST(FeatureExtraction, GreyIsTheChannelMeanOver255) {
  vw::ImageView<RGB> image(4, 1);
  image(0, 0) = rgb(255, 255, 255);
  image(1, 0) = rgb(255, 0, 0);
  image(2, 0) = rgb(0, 0, 0);
  image(3, 0) = rgb(10, 20, 31);
  vw::ImageView<float> grey = feature_grey(image);
  ASSERT_EQ(4, grey.cols());
  EXPECT_EQ(1.0f, grey(0, 0));
  // Spells out the expected rounding: the channel mean is rounded to float, widened to double,
  // divided by 255 and rounded to float again.
  EXPECT_EQ(float(double(float(255.0 / 3.0)) / 255.0), grey(1, 0));
  EXPECT_NEAR(1.0f / 3.0f, grey(1, 0), 1e-7f);
  EXPECT_EQ(0.0f, grey(2, 0));
  // 10 + 20 + 31 = 61, a mean of 20.333..., which the same float-double-float path must reproduce
  // bit for bit.
  EXPECT_EQ(float(double(float(61.0 / 3.0)) / 255.0), grey(3, 0));
}

// Each output pixel averages one 2 x 2 block, so a 5 x 3 input gives 2 x 1 and loses its last
// column and row.
TEST(FeatureExtraction, BinSubsampleAveragesBlocksAndDropsOddEdges) {
  vw::ImageView<float> image(5, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) image(x, y) = float(x + 10 * y);
  vw::ImageView<float> half = bin_subsample(image);
  ASSERT_EQ(2, half.cols());
  ASSERT_EQ(1, half.rows());
  EXPECT_EQ(5.5f, half(0, 0));  // (0 + 1 + 10 + 11) / 4
  // The block over columns 2 and 3 of rows 0 and 1: (2 + 3 + 12 + 13) / 4 = 7.5.
  EXPECT_EQ(7.5f, half(1, 0));
  // A single column holds no full block, so the result has no columns.
  EXPECT_EQ(0, bin_subsample(vw::ImageView<float>(1, 7)).cols());
}

// A working point maps to picture pixels as (x + 0.5) * f - 0.5, with scale times f, where f is
// the reader's subsample doubled per halving. In the first case f = 4 and (10 + 0.5) * 4 - 0.5 =
// 41.5. The picture is halved while wider than 1000, so 1001 becomes 500, 1000 stays, and 2500
// goes to 1250 and then 625, giving f = 2 * 4 = 8.
TEST(FeatureExtraction, KeypointsMapBackToTheCentreOfTheirPictureBlock) {
  // With no detector the list keeps its points, and they are mapped back.
  struct Case {
    int cols;          // picture width given
    double subsample;  // the reader's subsample
    float x, y, scale, want_x, want_y, want_scale;
  } cases[] = {
      {100, 4.0, 10, 20, 1.5f, 41.5f, 81.5f, 6.0f},  // a JPEG read at 1/4
      {1001, 1.0, 0, 0, 2.0f, 0.5f, 0.5f, 4.0f},     // halved once to 500
      {1000, 1.0, 7, 3, 2.0f, 7.0f, 3.0f, 2.0f},     // exactly the working width
      {2500, 2.0, 1, 2, 1.0f, 11.5f, 19.5f, 8.0f},   // halved twice after a 1/2 read: 8
  };
  for (const Case& c : cases) {
    std::vector<vw::ip::InterestPoint> points{point_at(c.x, c.y, c.scale)};
    get_keypoints_from_vw_image(points, vw::ImageView<RGB>(c.cols, 8), c.subsample, false, 1000,
                                true, 2);
    ASSERT_EQ(1u, points.size());
    EXPECT_EQ(c.want_x, points[0].x) << c.cols;
    EXPECT_EQ(c.want_y, points[0].y) << c.cols;
    EXPECT_EQ(c.want_scale, points[0].scale) << c.cols;
    EXPECT_EQ(0.25f, points[0].orientation);
  }
}

// Halving stops once the width is at most 1000: 4000 becomes 2000 and then 1000, with a log line
// after each step. 800 x 1500 is not halved even though its height exceeds 1000. Each call still
// logs the descriptor line, and an empty input list stays empty.
TEST(FeatureExtraction, OnlyTheWidthDecidesTheReductionAndEachHalvingIsLogged) {
  LogCapture log;
  std::vector<vw::ip::InterestPoint> points;
  get_keypoints_from_vw_image(points, vw::ImageView<RGB>(4000, 3000), 1.0, false, 1000, true, 2);
  get_keypoints_from_vw_image(points, vw::ImageView<RGB>(800, 1500), 1.0, false, 1000, true, 2);
  EXPECT_EQ("Reduced image to 2000x1500\nReduced image to 1000x750\n"
            "Finished computing descriptor\n"
            "Finished computing descriptor\n",
            log.text());
  EXPECT_TRUE(points.empty());
}

// A working width of 0 or below throws vw::ArgumentErr before detection or mapping, so the
// caller's point stays at x = 3.
TEST(FeatureExtraction, AWorkingWidthBelowOneIsRefused) {
  for (int width : {0, -4}) {
    std::vector<vw::ip::InterestPoint> points{point_at(3, 4, 1)};
    EXPECT_THROW(get_keypoints_from_vw_image(points, vw::ImageView<RGB>(40, 30), 1.0, false, width,
                                             true, LOWE_FEATURE_DETECTOR),
                 vw::ArgumentErr);
    ASSERT_EQ(1u, points.size());
    EXPECT_EQ(3.0f, points[0].x);
  }
}

TEST(FeatureExtraction, DetectedBlobsComeBackInPictureCoordinates) {
  // 2400 pixels wide: halved twice to 600, factor 4. Blobs of sigma 12 and
  // 20 picture pixels become 3 and 5 working pixels.
  vw::ImageView<RGB> picture = blob_picture(2400, 1000, {{600, 400, 12}, {1602, 702, 20}});
  LogCapture log;
  std::vector<vw::ip::InterestPoint> points{point_at(1, 1, 1)};  // replaced
  get_keypoints_from_vw_image(points, picture, 1.0, false, 1000, true, LOWE_FEATURE_DETECTOR);
  ASSERT_FALSE(points.empty());
  for (auto [bx, by, sigma] : {std::array<double, 3>{600, 400, 12}, {1602, 702, 20}}) {
    const vw::ip::InterestPoint* best = nullptr;
    for (const vw::ip::InterestPoint& p : points)
      if (!best || std::hypot(p.x - bx, p.y - by) < std::hypot(best->x - bx, best->y - by))
        best = &p;
    // The nearest detected point must lie within 2.5 picture pixels of each blob centre, under one
    // working pixel at factor 4.
    EXPECT_LT(std::hypot(best->x - bx, best->y - by), 2.5) << bx;
    // The expected scale is sigma / 2^(1/6) within 10%: sigma 12 gives about 10.69 +- 1.2, and
    // sigma 20 about 17.82 +- 2.
    EXPECT_NEAR(sigma / std::pow(2.0, 1.0 / 6.0), best->scale, 0.1 * sigma) << bx;
  }
  for (const vw::ip::InterestPoint& p : points) {
    // The input point at (1, 1) must not survive; detection replaces the whole list.
    EXPECT_FALSE(p.x == 1 && p.y == 1);
    // Each detected point carries a 128-value descriptor.
    ASSERT_EQ(128u, p.descriptor.size());
  }
  // Log order: each halving, the detector name, the point count, then the descriptor line.
  const std::string expected = "Reduced image to 1200x500\nReduced image to 600x250\n"
                               "Using Lowe interest point detection\nFound " +
                               std::to_string(points.size()) +
                               " interest points\nFinished computing descriptor\n";
  EXPECT_EQ(expected, log.text());

  // The same pixels always give the same list.
  std::vector<vw::ip::InterestPoint> again;
  // Both boolean arguments are flipped here, yet the points, their order and their descriptors
  // must match the first run exactly.
  get_keypoints_from_vw_image(again, picture, 1.0, true, 1000, false, LOWE_FEATURE_DETECTOR);
  ASSERT_EQ(points.size(), again.size());
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].x, again[i].x);
    EXPECT_EQ(points[i].y, again[i].y);
    EXPECT_EQ(points[i].scale, again[i].scale);
    EXPECT_EQ(points[i].orientation, again[i].orientation);
    EXPECT_EQ(points[i].descriptor, again[i].descriptor);
  }
}

TEST(FeatureExtraction, ReadSizeAndSubsampleChoice) {
  // A working width of 1000 gives a read size of 501 x 1.
  EXPECT_EQ(vw::Vector2i(501, 1), feature_read_size(1000));
  struct Case {
    int dx, dy, sx, sy, want;
  } cases[] = {
      {501, 1, 3888, 2592, 4},  // min(7, 2592) = 7
      {501, 1, 1000, 750, 1},
      {501, 1, 4000, 3000, 4},
      {160, 120, 3888, 2592, 16},  // min(24, 21) = 21
      {501, 1, 400, 300, 1},
  };
  // Each expected subsample is the largest power of two not above min(sx / dx, sy / dy) in integer
  // division, with 1 as the floor: 3888 / 501 = 7 gives 4, 1000 / 501 = 1 gives 1, and 400 / 501 =
  // 0 gives 1.
  for (const Case& c : cases)
    EXPECT_EQ(c.want, feature_subsample_for(vw::Vector2i(c.dx, c.dy), vw::Vector2i(c.sx, c.sy)))
        << c.sx << "x" << c.sy;
}

// A PNG is read at full size, so no 'Opening image' line appears, and is then halved from 4000 to
// 2000 to 1000. The label given as the second argument appears in both the count line and the
// PCADBG line.
TEST(FeatureExtraction, PngIsReadWholeAndHalvedTwice) {
  velmora_test::TempDir dir;
  const std::string path = dir / "big.png";
  write_picture(path, blob_picture(4000, 3000, {{2000, 1500, 16}}));

  LogCapture log;
  std::vector<vw::ip::InterestPoint> points;
  compute_features_from_file(path, "big.png X0Y0", FeatureExtractionSettings(), points);
  const std::string text = log.text();
  const size_t first = text.find("Reduced image to 2000x1500\n");
  const size_t second = text.find("Reduced image to 1000x750\n");
  ASSERT_NE(std::string::npos, first) << text;
  ASSERT_NE(std::string::npos, second) << text;
  EXPECT_LT(first, second);
  EXPECT_EQ(std::string::npos, text.find("Opening image"));
  const std::string count = std::to_string(points.size());
  EXPECT_NE(std::string::npos, text.find("Image big.png X0Y0: found " + count + " keypoints\n"));
  EXPECT_NE(std::string::npos, text.find("PCADBG match:big.png X0Y0," + count + "\n"));
  bool found = false;
  // 4 picture pixels is one working pixel at factor 4.
  for (const vw::ip::InterestPoint& p : points) found |= std::hypot(p.x - 2000, p.y - 1500) < 4;
  EXPECT_TRUE(found);
}

// The 3888 x 2592 JPEG gets subsample 4, as in the table above, and decodes straight to 3888 / 4 =
// 972 by 2592 / 4 = 648. 972 is already within 1000, so no halving follows.
TEST(FeatureExtraction, JpegIsDecodedReducedAndNotHalvedAgain) {
  velmora_test::TempDir dir;
  const std::string path = dir / "shot.jpg";
  write_picture(path, blob_picture(3888, 2592, {{1944, 1296, 24}}));

  vw::ImageView<RGB> image;
  int subsample = 0;
  {
    LogCapture log;
    read_picture_for_features(path, 1000, image, subsample);
    EXPECT_EQ("Opening image " + path + " at subsample 4\n", log.text());
  }
  EXPECT_EQ(4, subsample);
  EXPECT_EQ(972, image.cols());
  EXPECT_EQ(648, image.rows());

  LogCapture log;
  std::vector<vw::ip::InterestPoint> points;
  compute_features_from_file(path, "shot.jpg", FeatureExtractionSettings(), points);
  EXPECT_EQ(std::string::npos, log.text().find("Reduced image"));
  bool found = false;
  // 6 picture pixels is 1.5 working pixels at factor 4.
  for (const vw::ip::InterestPoint& p : points) found |= std::hypot(p.x - 1944, p.y - 1296) < 6;
  EXPECT_TRUE(found);
}

// With feature_matcher set to 2 nothing is detected, yet the descriptor, count and PCADBG lines
// are still logged in that order; at 120 pixels wide the picture needs no reduction lines.
TEST(FeatureExtraction, WithoutTheSiftDetectorNothingIsFoundAndTheCountIsZero) {
  velmora_test::TempDir dir;
  const std::string path = dir / "small.png";
  write_picture(path, blob_picture(120, 90, {{60, 45, 4}}));
  FeatureExtractionSettings settings;
  settings.feature_matcher = 2;
  LogCapture log;
  std::vector<vw::ip::InterestPoint> points;
  compute_features_from_file(path, "small.png (unplaced)", settings, points);
  EXPECT_TRUE(points.empty());
  EXPECT_EQ("Finished computing descriptor\n"
            "Image small.png (unplaced): found 0 keypoints\n"
            "PCADBG match:small.png (unplaced),0\n",
            log.text());
}

// Reading a missing file throws vw::IOErr, and the output list keeps its earlier point rather than
// being cleared.
TEST(FeatureExtraction, UnreadablePictureLeavesTheListAlone) {
  velmora_test::TempDir dir;
  std::vector<vw::ip::InterestPoint> points{point_at(3, 4, 1)};
  EXPECT_THROW(compute_features_from_file(dir / "missing.jpg", "missing.jpg",
                                          FeatureExtractionSettings(), points),
               vw::IOErr);
  ASSERT_EQ(1u, points.size());
  EXPECT_EQ(3.0f, points[0].x);
}
