// The detector adapter: value stretching, coordinates and descriptors of the
// interest points, errors.

#include "velmora-common/LoweDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include <vw/Core/Exception.h>

#include "lowe-sift/key_util.h"

namespace {

// A blob picture with values in [lo, hi].
vw::ImageView<float> blob_picture(int cols, int rows, float lo, float hi) {
  vw::ImageView<float> image(cols, rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const double d1 = (x - 40.0) * (x - 40.0) + (y - 30.0) * (y - 30.0);
      const double d2 = (x - 90.0) * (x - 90.0) + (y - 60.0) * (y - 60.0);
      // Two Gaussian blobs: height 1 with sigma 3 at (40, 30), and height 0.7 with sigma 5 at (90,
      // 60); far from both, v is near 0.
      const double v = std::exp(-d1 / (2 * 3.0 * 3.0)) + 0.7 * std::exp(-d2 / (2 * 5.0 * 5.0));
      // At the bright centre v is about 1, so the pixel is about hi. At the far corners it is
      // about lo, but neither bound is reached exactly.
      image(x, y) = lo + (hi - lo) * float(v / 1.0);
    }
  return image;
}

}  // namespace

TEST(LoweDetector, PointsCarryColumnRowScaleAndWholeDescriptorValues) {
  // Values 10 .. 50 are stretched to 0 .. 1 before detection, so the result
  // is that of the toolkit on the stretched pixels.
  vw::ImageView<float> image = blob_picture(130, 100, 10.0f, 50.0f);
  std::vector<vw::ip::InterestPoint> points = LoweDetector()(image);
  ASSERT_FALSE(points.empty());

  // The true extremes are measured rather than taken as 10 and 50, so the reference stretch maps
  // this image onto exactly 0 .. 1.
  float lo = image(0, 0), hi = image(0, 0);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 130; ++x) {
      lo = std::min(lo, image(x, y));
      hi = std::max(hi, image(x, y));
    }
  std::vector<float> pixels(130 * 100);
  std::vector<float*> rows(100);
  // Keypoints are compared exactly below, so this stretch (difference times a double reciprocal,
  // rounded to float) has to yield the very pixels the detector saw.
  for (int y = 0; y < 100; ++y) {
    rows[y] = pixels.data() + y * 130;
    for (int x = 0; x < 130; ++x)
      rows[y][x] = float(double(image(x, y) - lo) * (1.0 / double(hi - lo)));
  }
  // Rows 100, columns 130, and row pointers into pixels, which holds the data and must outlive the
  // call.
  LoweImageSt record{100, 130, rows.data()};
  std::vector<KeypointSt> keys;
  // The toolkit allocates each descriptor; the loop below releases them with std::free.
  getKeypointsFromLoweImage(keys, &record, 0);

  ASSERT_EQ(keys.size(), points.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].col, points[i].x);
    EXPECT_EQ(keys[i].row, points[i].y);
    EXPECT_EQ(keys[i].scale, points[i].scale);
    EXPECT_EQ(keys[i].ori, points[i].orientation);
    ASSERT_EQ(128u, points[i].descriptor.size());
    // The toolkit's descriptor values, converted to float, must equal the point's values bit for
    // bit.
    for (int j = 0; j < 128; ++j) EXPECT_EQ(float(keys[i].descriptor[j]), points[i].descriptor[j]);
    std::free(keys[i].descriptor);
  }
  // The bright blob at column 40, row 30.
  bool found = false;
  for (const vw::ip::InterestPoint& p : points)
    found |= std::hypot(p.x - 40.0, p.y - 30.0) < 0.5;
  EXPECT_TRUE(found);
}

TEST(LoweDetector, ConstantAndEmptyImages) {
  vw::ImageView<float> flat(50, 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 50; ++x) flat(x, y) = 0.25f;
  // A constant image has no extrema, so it yields no points.
  EXPECT_TRUE(LoweDetector()(flat).empty());

  try {
    LoweDetector()(vw::ImageView<float>());
    FAIL() << "an empty image was accepted";
  } catch (const vw::ArgumentErr& e) {
    // An empty image fails in the min/max pass that precedes the stretch, since it has no samples.
    EXPECT_EQ(std::string("MinMaxAccumulator: no valid samples"), e.what());
  }
}
