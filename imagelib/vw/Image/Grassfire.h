// Grassfire distance transform: for every pixel of a one-channel view, the
// 4-connected (city-block) distance to the nearest zero pixel, where every
// pixel on the image border counts as zero. Zero pixels give 0, so do all
// pixels of a one-row or one-column image. Two passes (forward and backward
// sweeps), O(pixels).
#pragma once

#include <algorithm>

#include <vw/Image/ImageView.h>

namespace vw {

template <ImageViewType ViewT>
ImageView<int32> grassfire(ViewT const& view) {
  const int32 cols = view.cols(), rows = view.rows();
  ImageView<int32> d(cols, rows);
  if (cols == 0 || rows == 0) return d;
  ImageView<typename ViewT::pixel_type> src = copy(view);
  const int32 far = cols + rows;
  for (int32 y = 0; y < rows; ++y)
    for (int32 x = 0; x < cols; ++x) {
      bool border = x == 0 || y == 0 || x == cols - 1 || y == rows - 1;
      if (border || src(x, y) == typename ViewT::pixel_type()) {
        d(x, y) = 0;
      } else {
        d(x, y) = std::min({far, d(x - 1, y) + 1, d(x, y - 1) + 1});
      }
    }
  for (int32 y = rows - 2; y > 0; --y)
    for (int32 x = cols - 2; x > 0; --x)
      if (d(x, y) != 0) d(x, y) = std::min({d(x, y), d(x + 1, y) + 1, d(x, y + 1) + 1});
  return d;
}

}  // namespace vw
