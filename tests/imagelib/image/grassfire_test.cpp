// Grassfire distance transform.
#include <vw/Image/Grassfire.h>
#include <vw/Image/Manipulation.h>

#include <gtest/gtest.h>

#include <utility>

using namespace vw;

TEST(Grassfire, DistanceToNearestZeroWithBorderAsZero) {
  ImageView<uint8> alpha(7, 5);
  fill(alpha, uint8(255));
  alpha(4, 2) = 0;
  // The zero sits at (4,2). Pixel (2,2) is two steps from both the border and the zero, so it gets
  // 2.
  ImageView<int32> d = grassfire(alpha);
  // Border pixels are 0; inside, the city-block distance to a zero.
  const int expect[5][7] = {{0, 0, 0, 0, 0, 0, 0},
                            {0, 1, 1, 1, 1, 1, 0},
                            {0, 1, 2, 1, 0, 1, 0},
                            {0, 1, 1, 1, 1, 1, 0},
                            {0, 0, 0, 0, 0, 0, 0}};
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(d(x, y), expect[y][x]) << x << "," << y;

  ImageView<uint8> wide(9, 9);
  fill(wide, uint8(1));
  // The centre of a 9 x 9 image is four steps from the border.
  EXPECT_EQ(grassfire(wide)(4, 4), 4);
  // In each of these shapes every pixel lies on the border, so every distance is 0.
  for (auto size : {std::pair{1, 6}, std::pair{6, 1}, std::pair{2, 2}}) {
    ImageView<uint8> thin(size.first, size.second);
    fill(thin, uint8(9));
    ImageView<int32> t = grassfire(thin);
    for (int y = 0; y < t.rows(); ++y)
      for (int x = 0; x < t.cols(); ++x) EXPECT_EQ(t(x, y), 0);
  }
  // The alpha channel of an RGBA view.
  ImageView<PixelRGBA<uint8>> rgba(5, 5);
  fill(rgba, PixelRGBA<uint8>(0, 0, 0, 255));
  // Channel 3 is alpha, 255 everywhere, and the 5 x 5 centre is two steps from the border.
  EXPECT_EQ(grassfire(select_channel(rgba, 3))(2, 2), 2);
}
