// Resampling by a scale factor.
//
// resample(image, s): an image of (int)(cols * s + 0.5) by (int)(rows * s + 0.5)
// pixels whose pixel p samples the source at p / s (pixel centres at integer
// coordinates, so pixel 0 always samples source pixel 0), with bilinear
// interpolation and constant edge extension unless others are given.
#pragma once

#include <vw/Image/EdgeExtension.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/Interpolation.h>

namespace vw {

template <ImageViewType ViewT, class EdgeT = ConstantEdgeExtension, class InterpT = BilinearInterpolation>
ImageView<typename ViewT::pixel_type> resample(ViewT const& view, double xscale, double yscale,
                                               EdgeT edge = EdgeT(), InterpT interp = InterpT()) {
  if (!(xscale > 0) || !(yscale > 0)) vw_throw(ArgumentErr, "resample: scale must be positive");
  const int32 cols = int32(view.cols() * xscale + 0.5);
  const int32 rows = int32(view.rows() * yscale + 0.5);
  ImageView<typename ViewT::pixel_type> out(cols, rows, view.planes());
  if (cols == 0 || rows == 0 || view.cols() == 0 || view.rows() == 0) return out;
  // Rasterise the source once (it may be a lazy or disk view).
  auto src = edge_extend(copy(view), edge);
  for (int32 p = 0; p < view.planes(); ++p)
    for (int32 y = 0; y < rows; ++y) {
      const double sy = y / yscale;
      for (int32 x = 0; x < cols; ++x) out(x, y, p) = interp(src, x / xscale, sy, p);
    }
  return out;
}

template <ImageViewType ViewT, class EdgeT = ConstantEdgeExtension, class InterpT = BilinearInterpolation>
ImageView<typename ViewT::pixel_type> resample(ViewT const& view, double scale, EdgeT edge = EdgeT(),
                                               InterpT interp = InterpT()) {
  return resample(view, scale, scale, edge, interp);
}

}  // namespace vw
