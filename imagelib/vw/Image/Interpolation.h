// Interpolation at real-valued positions; pixel centres at integer
// coordinates.
//
// BilinearInterpolation: with ix = floor(x), fx = x - ix (likewise y), each
// channel is ((1-fx) P(ix,iy) + fx P(ix+1,iy)) (1-fy)
//           + ((1-fx) P(ix,iy+1) + fx P(ix+1,iy+1)) fy
// in single precision, rounded to nearest (halves up) and clamped for integer
// channels. The view it reads must accept the four neighbours: wrap it in an
// edge extension (interpolate(view, interp, edge) does that).
#pragma once

#include <cmath>
#include <type_traits>

#include <vw/Image/EdgeExtension.h>
#include <vw/Image/ImageView.h>
#include <vw/Math/Vector.h>

namespace vw {

namespace internal {
template <class T>
inline T from_float_round(float v) {
  if constexpr (std::is_floating_point_v<T>) {
    return T(v);
  } else {
    float r = std::floor(v + 0.5f);
    if (!(r >= float(std::numeric_limits<T>::min()))) return std::numeric_limits<T>::min();
    if (r >= float(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return T(r);
  }
}
}  // namespace internal

struct BilinearInterpolation {
  static constexpr int pixel_buffer = 1;  // neighbours read beyond the position

  template <class ViewT>
  typename ViewT::pixel_type operator()(ViewT const& view, double x, double y, int32 p = 0) const {
    using P = typename ViewT::pixel_type;
    using T = PixelChannelT<P>;
    const double fxd = std::floor(x), fyd = std::floor(y);
    const int32 ix = int32(fxd), iy = int32(fyd);
    const float fx = float(x - fxd), fy = float(y - fyd);
    const P a = view(ix, iy, p), b = view(ix + 1, iy, p);
    const P c = view(ix, iy + 1, p), d = view(ix + 1, iy + 1, p);
    P out;
    for (int i = 0; i < PixelNumChannels<P>::value; ++i) {
      float top = (1 - fx) * float(channel(a, i)) + fx * float(channel(b, i));
      float bottom = (1 - fx) * float(channel(c, i)) + fx * float(channel(d, i));
      channel(out, i) = internal::from_float_round<T>(top * (1 - fy) + bottom * fy);
    }
    return out;
  }
};

// The pixel whose centre is nearest (halves round up).
struct NearestPixelInterpolation {
  static constexpr int pixel_buffer = 0;
  template <class ViewT>
  typename ViewT::pixel_type operator()(ViewT const& view, double x, double y, int32 p = 0) const {
    return view(int32(std::floor(x + 0.5)), int32(std::floor(y + 0.5)), p);
  }
};

// A view sampled at real positions: view(x, y, p) with doubles, or at a
// Vector2. Integer positions return the source pixels.
template <class ViewT, class InterpT>
class InterpolationView {
public:
  using pixel_type = typename ViewT::pixel_type;

  InterpolationView(ViewT view, InterpT interp) : m_view(std::move(view)), m_interp(interp) {}

  int32 cols() const { return m_view.cols(); }
  int32 rows() const { return m_view.rows(); }
  int32 planes() const { return m_view.planes(); }
  pixel_type operator()(double x, double y, int32 p = 0) const { return m_interp(m_view, x, y, p); }
  pixel_type operator()(int32 x, int32 y, int32 p = 0) const { return m_view(x, y, p); }
  pixel_type operator()(Vector2 const& pos, int32 p = 0) const { return m_interp(m_view, pos.x(), pos.y(), p); }

  ViewT const& child() const { return m_view; }

private:
  ViewT m_view;
  InterpT m_interp;
};

// Interpolation of a view that is already edge-extended.
template <ImageViewType ViewT, class InterpT>
InterpolationView<ViewT, InterpT> interpolate(ViewT const& view, InterpT interp) {
  return InterpolationView<ViewT, InterpT>(view, interp);
}

// Interpolation with the given edge extension.
template <ImageViewType ViewT, class InterpT, class EdgeT>
InterpolationView<EdgeExtensionView<ViewT, EdgeT>, InterpT> interpolate(ViewT const& view, InterpT interp,
                                                                         EdgeT edge) {
  return InterpolationView<EdgeExtensionView<ViewT, EdgeT>, InterpT>(edge_extend(view, edge), interp);
}

}  // namespace vw
