// Zero and constant edge extension.
#include <vw/Image/EdgeExtension.h>

#include <gtest/gtest.h>

using namespace vw;

TEST(EdgeExtension, ZeroAndConstantOutsideTheImage) {
  ImageView<int16> img(3, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) img(x, y) = int16(10 * y + x + 1);
  auto z = edge_extend(img, ZeroEdgeExtension());
  auto c = edge_extend(img, ConstantEdgeExtension());
  struct Case {
    int x, y;
    int16 zero, constant;
  } cases[] = {{0, 0, 1, 1}, {-1, 0, 0, 1}, {5, 1, 0, 13}, {1, -4, 0, 2}, {-3, 9, 0, 11}, {2, 1, 13, 13}};
  for (auto const& k : cases) {
    EXPECT_EQ(z(k.x, k.y), k.zero) << k.x << "," << k.y;
    EXPECT_EQ(c(k.x, k.y), k.constant) << k.x << "," << k.y;
  }
  // A padded window, rasterised in one piece.
  ImageView<int16> padded = edge_extend(img, -1, -1, 5, 4, ZeroEdgeExtension());
  EXPECT_EQ(padded(0, 0), 0);
  EXPECT_EQ(padded(1, 1), 1);
  EXPECT_EQ(padded(4, 3), 0);
  ImageView<int16> clamped = edge_extend(img, BBox2i(-2, 1, 7, 3), ConstantEdgeExtension());
  // clamped(0,0) is image point (-2,1), which clamps to (0,1) = 11.
  EXPECT_EQ(clamped(0, 0), 11);
  EXPECT_EQ(clamped(6, 2), 13);
}
