// Separable convolution and subsampling.
//
// separable_convolution_filter: a 1-D kernel along x, then one along y, each
// centred on tap (n-1)/2 (out(x) = sum_i k[i] in(x + (n-1)/2 - i)), with the
// given edge extension (zero by default). Sums are single precision; the
// horizontal pass is kept in float and only the final value is rounded to
// nearest and clamped for integer channels. The pyramid reduction of the
// blender uses the kernel (0.25, 0.5, 0.25) with zero extension on 16-bit
// signed pixels.
//
// subsample(view, f): every f-th pixel starting with pixel 0; the result has
// ceil(cols / f) by ceil(rows / f) pixels.
#pragma once

#include <vector>

#include <vw/Image/EdgeExtension.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/Interpolation.h>

namespace vw {

template <ImageViewType ViewT, class EdgeT = ZeroEdgeExtension>
ImageView<typename ViewT::pixel_type> separable_convolution_filter(ViewT const& view,
                                                                   std::vector<float> const& kernel_x,
                                                                   std::vector<float> const& kernel_y,
                                                                   EdgeT edge = EdgeT()) {
  using P = typename ViewT::pixel_type;
  using T = PixelChannelT<P>;
  constexpr int nch = PixelNumChannels<P>::value;
  const int32 cols = view.cols(), rows = view.rows(), planes = view.planes();
  ImageView<P> out(cols, rows, planes);
  if (cols == 0 || rows == 0) return out;
  const int32 nx = int32(kernel_x.size()), ny = int32(kernel_y.size());
  const int32 cx = nx ? (nx - 1) / 2 : 0, cy = ny ? (ny - 1) / 2 : 0;

  // The source with the margins the kernels reach, rasterised once.
  const int32 mx0 = nx ? nx - 1 - cx : 0, mx1 = cx;  // left and right reach
  const int32 my0 = ny ? ny - 1 - cy : 0, my1 = cy;
  ImageView<P> src =
      copy(edge_extend(view, -mx0, -my0, cols + mx0 + mx1, rows + my0 + my1, edge));

  std::vector<float> row(std::size_t(cols) * nch * (rows + my0 + my1));
  for (int32 p = 0; p < planes; ++p) {
    // Horizontal pass into float rows (all source rows, including the margins).
    for (int32 y = 0; y < src.rows(); ++y) {
      float* h = &row[std::size_t(y) * cols * nch];
      for (int32 x = 0; x < cols; ++x)
        for (int c = 0; c < nch; ++c) {
          float s = 0;
          if (nx == 0) {
            s = float(channel(src(x + mx0, y, p), c));
          } else {
            for (int32 i = 0; i < nx; ++i) s += kernel_x[i] * float(channel(src(x + mx0 + cx - i, y, p), c));
          }
          h[std::size_t(x) * nch + c] = s;
        }
    }
    // Vertical pass.
    for (int32 y = 0; y < rows; ++y)
      for (int32 x = 0; x < cols; ++x)
        for (int c = 0; c < nch; ++c) {
          float s = 0;
          if (ny == 0) {
            s = row[(std::size_t(y + my0) * cols + x) * nch + c];
          } else {
            for (int32 i = 0; i < ny; ++i) s += kernel_y[i] * row[(std::size_t(y + my0 + cy - i) * cols + x) * nch + c];
          }
          channel(out(x, y, p), c) = internal::from_float_round<T>(s);
        }
  }
  return out;
}

template <class ViewT>
class SubsampleView {
public:
  using pixel_type = typename ViewT::pixel_type;
  SubsampleView(ViewT view, int32 xfactor, int32 yfactor) : m_view(std::move(view)), m_xf(xfactor), m_yf(yfactor) {
    if (xfactor < 1 || yfactor < 1) vw_throw(ArgumentErr, "subsample: factor must be at least 1");
  }
  int32 cols() const { return (m_view.cols() + m_xf - 1) / m_xf; }
  int32 rows() const { return (m_view.rows() + m_yf - 1) / m_yf; }
  int32 planes() const { return m_view.planes(); }
  pixel_type operator()(int32 x, int32 y, int32 p = 0) const { return m_view(x * m_xf, y * m_yf, p); }

private:
  ViewT m_view;
  int32 m_xf, m_yf;
};

template <ImageViewType ViewT>
SubsampleView<ViewT> subsample(ViewT const& view, int32 factor) {
  return SubsampleView<ViewT>(view, factor, factor);
}
template <ImageViewType ViewT>
SubsampleView<ViewT> subsample(ViewT const& view, int32 xfactor, int32 yfactor) {
  return SubsampleView<ViewT>(view, xfactor, yfactor);
}

}  // namespace vw
