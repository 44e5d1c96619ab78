// ImageView: shared buffers, deep copies and resizing.
#include <vw/Image/ImageView.h>

#include <gtest/gtest.h>

using namespace vw;

TEST(ImageView, CopySharesBufferAndCopyFunctionDoesNot) {
  ImageView<PixelRGBA<uint8>> a(4, 3);
  EXPECT_EQ(a(3, 2), PixelRGBA<uint8>());  // zero at creation
  // Copy construction shares the buffer, so a write through b shows through a.
  ImageView<PixelRGBA<uint8>> b = a;
  b(1, 2) = PixelRGBA<uint8>(1, 2, 3, 4);
  EXPECT_EQ(a(1, 2), PixelRGBA<uint8>(1, 2, 3, 4));
  EXPECT_TRUE(a.shares_buffer_with(b));

  // copy() makes a deep copy; later writes to c leave a untouched.
  ImageView<PixelRGBA<uint8>> c = a.copy();
  c(1, 2) = PixelRGBA<uint8>();
  EXPECT_EQ(a(1, 2), PixelRGBA<uint8>(1, 2, 3, 4));
  EXPECT_FALSE(a.shares_buffer_with(c));
}

TEST(ImageView, SetSizeKeepsSameSizeAndReplacesOtherwise) {
  ImageView<uint8> a(5, 2);
  a(4, 1) = 7;
  ImageView<uint8> shared = a;
  // The same dimensions keep both the buffer and its contents.
  a.set_size(5, 2);
  EXPECT_EQ(a(4, 1), 7);
  EXPECT_TRUE(a.shares_buffer_with(shared));
  // Different dimensions allocate a new, zeroed buffer.
  a.set_size(2, 5);
  EXPECT_EQ(a.cols(), 2);
  EXPECT_EQ(a.rows(), 5);
  EXPECT_EQ(a(1, 4), 0);
  EXPECT_FALSE(a.shares_buffer_with(shared));
  EXPECT_EQ(shared(4, 1), 7);  // the old buffer lives on with its other holder
  // Negative dimensions are rejected with ArgumentErr.
  EXPECT_THROW(a.set_size(-1, 2), ArgumentErr);
  // A default-constructed view has no pixels and does not count as a valid image.
  ImageView<uint8> empty;
  EXPECT_EQ(empty.cols(), 0);
  EXPECT_FALSE(empty.is_valid_image());
}
