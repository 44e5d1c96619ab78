// ImageViewRef: a type-erased view.
#include <vw/Image/ImageViewRef.h>
#include <vw/Image/Manipulation.h>

#include <gtest/gtest.h>

using namespace vw;

TEST(ImageViewRef, ErasesTheViewTypeAndKeepsItsPixels) {
  ImageView<PixelRGB<uint8>> img(6, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) img(x, y) = PixelRGB<uint8>(uint8(10 * x + y), 0, 0);
  // The crop starts at (1,1), so ref(2,1) reads img(3,2).
  ImageViewRef<PixelRGB<uint8>> ref = crop(img, 1, 1, 3, 2);
  EXPECT_EQ(ref.cols(), 3);
  EXPECT_EQ(ref(2, 1), img(3, 2));
  // Assigning to an ImageView rasterises the 3 x 2 crop into a new buffer.
  ImageView<PixelRGB<uint8>> r = ref;
  EXPECT_EQ(r(0, 0), img(1, 1));
  ImageViewRef<PixelRGB<uint8>> copy_ref = ref;  // refers to the same view
  EXPECT_EQ(copy_ref(1, 1), ref(1, 1));
}
