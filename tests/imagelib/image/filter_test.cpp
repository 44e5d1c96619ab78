// Separable convolution and subsampling.
#include <vw/Image/Filter.h>

#include <gtest/gtest.h>

using namespace vw;

TEST(Filter, PyramidKernelWithZeroEdgeAndSubsampleFromZero) {
  ImageView<int16> img(5, 1);
  const int16 v[5] = {4, 8, 12, 16, 20};
  for (int x = 0; x < 5; ++x) img(x, 0) = v[x];
  std::vector<float> k = {0.25f, 0.5f, 0.25f};
  // The vertical kernel {1} leaves the single row unchanged. Outside pixels count as zero: x=0
  // gives 0.25*0 + 0.5*4 + 0.25*8 = 4.
  ImageView<int16> f = separable_convolution_filter(img, k, std::vector<float>{1.0f});
  const int16 expect[5] = {4, 8, 12, 16, 14};  // 0.5*4 + 0.25*8 = 4 ... 0.25*16 + 0.5*20 = 14
  for (int x = 0; x < 5; ++x) EXPECT_EQ(f(x, 0), expect[x]) << x;
  // Keeps columns 0, 2 and 4, so 5 columns become 3.
  ImageView<int16> s = subsample(f, 2);
  ASSERT_EQ(s.cols(), 3);
  EXPECT_EQ(s(0, 0), 4);
  EXPECT_EQ(s(1, 0), 12);
  EXPECT_EQ(s(2, 0), 14);
  // Both directions on RGBA of signed 16-bit.
  ImageView<PixelRGBA<int16>> rgba(3, 3);
  rgba(1, 1) = PixelRGBA<int16>(1600, -1600, 16, 16384);
  // One nonzero pixel spreads with weight 0.25 at the centre, 0.125 at edge neighbours and 0.0625
  // at corners: 1600 * 0.0625 = 100 and 16384 * 0.125 = 2048.
  ImageView<PixelRGBA<int16>> g = separable_convolution_filter(rgba, k, k);
  EXPECT_EQ(g(1, 1), PixelRGBA<int16>(400, -400, 4, 4096));
  EXPECT_EQ(g(0, 0), PixelRGBA<int16>(100, -100, 1, 1024));
  EXPECT_EQ(g(2, 1), PixelRGBA<int16>(200, -200, 2, 2048));
}
