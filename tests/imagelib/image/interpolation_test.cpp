// Bilinear interpolation in single precision with rounding half up.
#include <vw/Image/Interpolation.h>

#include <gtest/gtest.h>

using namespace vw;

TEST(BilinearInterpolation, SinglePrecisionRoundingHalfUp) {
  ImageView<PixelRGBA<uint8>> img(2, 2);
  fill(img, PixelRGBA<uint8>(255, 255, 255, 255));
  auto zero = interpolate(img, BilinearInterpolation(), ZeroEdgeExtension());
  // On a pixel centre: the pixel itself.
  EXPECT_EQ(zero(1.0, 0.0), PixelRGBA<uint8>(255, 255, 255, 255));
  // Half a pixel outside an opaque edge: 127.5 rounds up to 128.
  EXPECT_EQ(zero(-0.5, 0.0).a(), 128);
  EXPECT_EQ(zero(0.0, 1.5).a(), 128);
  EXPECT_EQ(zero(-1.0, 0.0).a(), 0);
  auto constant = interpolate(img, BilinearInterpolation(), ConstantEdgeExtension());
  EXPECT_EQ(constant(-0.5, 3.25).a(), 255);

  ImageView<uint8> ramp(2, 1);
  ramp(0, 0) = 10;
  ramp(1, 0) = 20;
  auto r = interpolate(ramp, BilinearInterpolation(), ConstantEdgeExtension());
  EXPECT_EQ(r(0.25, 0.0), 13);  // 12.5 rounds up
  EXPECT_EQ(r(0.24, 0.0), 12);
  EXPECT_EQ(r(Vector2(0.5, 0.0)), 15);
  ImageView<float> fr(2, 1);
  fr(1, 0) = 1.0f;
  EXPECT_FLOAT_EQ(interpolate(fr, BilinearInterpolation(), ZeroEdgeExtension())(0.25, 0.0), 0.25f);
}
