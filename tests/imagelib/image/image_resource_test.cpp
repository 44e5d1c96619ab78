// Run-time pixel formats and the conversion between buffers.
#include <vw/Image/ImageResource.h>

#include <gtest/gtest.h>

using namespace vw;

TEST(ImageResource, ConvertsLayoutsAndChannelTypes) {
  ImageView<PixelRGBA<uint8>> rgba(3, 2);
  rgba(0, 0) = PixelRGBA<uint8>(10, 20, 30, 40);
  rgba(1, 0) = PixelRGBA<uint8>(200, 100, 50, 0);  // transparent, colour not premultiplied
  rgba(2, 1) = PixelRGBA<uint8>(255, 255, 255, 255);

  // The 8-bit fast path and the general path agree: transparent is black.
  ImageView<PixelRGB<uint8>> rgb(3, 2);
  convert(ImageBuffer(rgb), ImageBuffer(rgba));
  EXPECT_EQ(rgb(0, 0), PixelRGB<uint8>(10, 20, 30));
  EXPECT_EQ(rgb(1, 0), PixelRGB<uint8>(0, 0, 0));
  ImageView<PixelRGB<float>> rgbf(3, 2);
  convert(ImageBuffer(rgbf), ImageBuffer(rgba));
  EXPECT_FLOAT_EQ(rgbf(0, 0).g(), 20.0f / 255.0f);
  EXPECT_EQ(rgbf(1, 0), PixelRGB<float>(0, 0, 0));
  ImageView<uint8> gray(3, 2);
  convert(ImageBuffer(gray), ImageBuffer(rgba));
  EXPECT_EQ(gray(0, 0), 20);
  EXPECT_EQ(gray(1, 0), 0);

  ImageView<PixelRGBA<uint8>> back(3, 2);
  convert(ImageBuffer(back), ImageBuffer(rgb));
  EXPECT_EQ(back(0, 0), PixelRGBA<uint8>(10, 20, 30, 255));
  ImageView<PixelRGBA<uint16>> wide(3, 2);
  convert(ImageBuffer(wide), ImageBuffer(gray));
  EXPECT_EQ(wide(0, 0), PixelRGBA<uint16>(20 * 257, 20 * 257, 20 * 257, 65535));
  // Without rescaling values keep their numbers.
  ImageView<float> raw(3, 2);
  convert(ImageBuffer(raw), ImageBuffer(gray), false);
  EXPECT_FLOAT_EQ(raw(0, 0), 20.0f);

  // A sub-rectangle of a larger buffer (strided rows).
  ImageView<PixelRGB<uint8>> big(10, 10);
  convert(ImageBuffer(big).cropped(4, 5, 3, 2), ImageBuffer(rgba));
  EXPECT_EQ(big(6, 6), PixelRGB<uint8>(255, 255, 255));
  EXPECT_EQ(big(3, 5), PixelRGB<uint8>());
  EXPECT_THROW(convert(ImageBuffer(big), ImageBuffer(rgba)), ArgumentErr);
}
