// Pixel types: channel casts with rescaling, shape casts, text form.
#include <vw/Image/PixelTypes.h>

#include <sstream>

#include <gtest/gtest.h>

using namespace vw;

TEST(PixelTypes, ChannelCastsRescaleBetweenRanges) {
  EXPECT_FLOAT_EQ(channel_cast_rescale<float>(uint8(255)), 1.0f);
  EXPECT_FLOAT_EQ(channel_cast_rescale<float>(uint8(51)), 0.2f);
  EXPECT_EQ(channel_cast_rescale<uint8>(1.0f), 255);
  EXPECT_EQ(channel_cast_rescale<uint8>(0.5f), 128);    // 127.5 rounds half up
  EXPECT_EQ(channel_cast_rescale<uint8>(1.7f), 255);    // clamped
  EXPECT_EQ(channel_cast_rescale<uint8>(-0.2f), 0);
  EXPECT_EQ(channel_cast_rescale<uint16>(uint8(255)), 65535);
  EXPECT_EQ(channel_cast_rescale<uint8>(uint16(257 * 7)), 7);
  EXPECT_EQ(channel_cast_rescale<int16>(uint8(255)), 32767);
  // Without rescaling: rounding and clamping only.
  EXPECT_EQ(channel_cast_round<uint8>(300), 255);
  EXPECT_EQ(channel_cast_round<int16>(-2.5), -2);  // floor(-2.5 + 0.5)
  PixelRGBA<float> f = channel_cast_rescale<float>(PixelRGBA<uint8>(0, 51, 102, 255));
  EXPECT_FLOAT_EQ(f.g(), 0.2f);
  EXPECT_FLOAT_EQ(f.a(), 1.0f);
}

TEST(PixelTypes, ShapeCastsKeepPremultipliedMeaning) {
  // Dropping alpha keeps the premultiplied colour: transparent becomes black.
  EXPECT_EQ(pixel_cast<PixelRGB<uint8>>(PixelRGBA<uint8>(10, 20, 30, 40)), PixelRGB<uint8>(10, 20, 30));
  EXPECT_EQ(pixel_cast<PixelRGB<uint8>>(PixelRGBA<uint8>(0, 0, 0, 0)), PixelRGB<uint8>(0, 0, 0));
  EXPECT_EQ(pixel_cast<PixelRGBA<uint8>>(PixelRGB<uint8>(1, 2, 3)), PixelRGBA<uint8>(1, 2, 3, 255));
  EXPECT_EQ(pixel_cast<PixelRGB<uint8>>(PixelGray<uint8>(9)), PixelRGB<uint8>(9, 9, 9));
  // Grey is the unweighted mean of R, G and B.
  EXPECT_EQ(pixel_cast<PixelGray<uint8>>(PixelRGB<uint8>(255, 0, 0)).v(), 85);
  EXPECT_EQ(pixel_cast<PixelRGBA<float>>(PixelGray<float>(0.5f)), PixelRGBA<float>(0.5f, 0.5f, 0.5f, 1.0f));
}

TEST(PixelTypes, TextForm) {
  std::ostringstream os;
  os << PixelRGB<uint8>(1, 2, 255) << " " << PixelRGBA<float>(0.5f, 0, 0, 1);
  EXPECT_EQ(os.str(), "PixelRGB(1,2,255) PixelRGBA(0.5,0,0,1)");
}
