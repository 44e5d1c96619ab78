// Crops, channel selection and casts as lazy views, read and written through.
#include <vw/Image/ImageView.h>
#include <vw/Image/Manipulation.h>

#include <gtest/gtest.h>

using namespace vw;

namespace {

ImageView<PixelRGB<uint8>> ramp(int cols, int rows) {
  ImageView<PixelRGB<uint8>> img(cols, rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) img(x, y) = PixelRGB<uint8>(uint8(x), uint8(y), uint8(x + y));
  return img;
}

}  // namespace

TEST(Manipulation, CropReadsAndWritesThroughAndCopiesOnAssignment) {
  auto img = ramp(10, 8);
  auto c = crop(img, BBox2i(2, 3, 4, 2));
  EXPECT_EQ(c.cols(), 4);
  EXPECT_EQ(c.rows(), 2);
  EXPECT_EQ(c(0, 0), img(2, 3));
  EXPECT_EQ(c(3, 1), img(5, 4));

  // Assigning a crop to an ImageView rasterises it into its own buffer.
  ImageView<PixelRGB<uint8>> sub = crop(img, 2, 3, 4, 2);
  img(2, 3) = PixelRGB<uint8>(99, 99, 99);
  EXPECT_EQ(sub(0, 0), PixelRGB<uint8>(2, 3, 5));

  // Writing into a crop of a view writes into the view.
  ImageView<PixelRGB<uint8>> patch(2, 2);
  fill(patch, PixelRGB<uint8>(7, 7, 7));
  crop(img, BBox2i(8, 6, 2, 2)) = patch;
  EXPECT_EQ(img(9, 7), PixelRGB<uint8>(7, 7, 7));
  EXPECT_EQ(img(7, 7), PixelRGB<uint8>(7, 7, 14));
  EXPECT_THROW(crop(img, BBox2i(0, 0, 3, 3)) = patch, ArgumentErr);
  EXPECT_THROW(crop(img, BBox2i(8, 6, 3, 2)), ArgumentErr);  // beyond the pixels
  EXPECT_THROW(crop(img, -1, 0, 2, 2), ArgumentErr);

  // Rasterising a box of a view into a buffer of the box's size.
  ImageView<PixelRGB<uint8>> box(3, 2);
  rasterize(img, box, BBox2i(1, 1, 3, 2));
  EXPECT_EQ(box(2, 1), img(3, 2));
  EXPECT_THROW(rasterize(img, box, BBox2i(0, 0, 2, 2)), ArgumentErr);
}

TEST(Manipulation, SelectChannelAndChannelCasts) {
  ImageView<PixelRGBA<uint8>> img(3, 2);
  img(2, 1) = PixelRGBA<uint8>(10, 20, 30, 255);
  ImageView<uint8> alpha = select_channel(img, 3);
  EXPECT_EQ(alpha(2, 1), 255);
  EXPECT_EQ(alpha(0, 0), 0);
  // Writing one channel leaves the others.
  select_channel(img, 0)(2, 1) = 11;
  EXPECT_EQ(img(2, 1), PixelRGBA<uint8>(11, 20, 30, 255));

  ImageView<PixelRGBA<float>> f = channel_cast_rescale<float>(img);
  EXPECT_FLOAT_EQ(f(2, 1).a(), 1.0f);
  ImageView<PixelRGBA<uint8>> back = channel_cast_rescale<uint8>(f);
  EXPECT_EQ(back(2, 1), img(2, 1));
  ImageView<PixelRGB<uint8>> rgb = pixel_cast<PixelRGB<uint8>>(img);
  EXPECT_EQ(rgb(2, 1), PixelRGB<uint8>(11, 20, 30));
  ImageView<float> gray = pixel_cast_rescale<float>(rgb);
  EXPECT_NEAR(gray(2, 1), (11 + 20 + 30) / 3.0 / 255.0, 1e-3);
}
