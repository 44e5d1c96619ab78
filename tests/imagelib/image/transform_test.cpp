// Resampling by a scale factor: output size and sample positions.
#include <vw/Image/Transform.h>

#include <gtest/gtest.h>

using namespace vw;

TEST(Resample, SizeAndSamplePositions) {
  ImageView<float> img(5, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) img(x, y) = float(x + 10 * y);
  // Doubling: (int)(5 * 2 + 0.5) columns; output p samples source p / 2.
  ImageView<float> big = resample(img, 2.0);
  EXPECT_EQ(big.cols(), 10);
  EXPECT_EQ(big.rows(), 6);
  EXPECT_FLOAT_EQ(big(3, 0), 1.5f);
  EXPECT_FLOAT_EQ(big(4, 2), 12.0f);
  EXPECT_FLOAT_EQ(big(9, 0), 4.0f);  // 4.5 clamps to the last column
  // Reduction: 5 * 0.3 + 0.5 = 2 columns, 3 * 0.3 + 0.5 = 1 row.
  ImageView<float> small = resample(img, 0.3);
  EXPECT_EQ(small.cols(), 2);
  EXPECT_EQ(small.rows(), 1);
  EXPECT_NEAR(small(1, 0), 1.0f / 0.3f, 1e-4);
  ImageView<float> z = resample(img, 2.0, 2.0, ZeroEdgeExtension());
  EXPECT_FLOAT_EQ(z(9, 0), 2.0f);  // halfway to the zero beyond the edge
}
