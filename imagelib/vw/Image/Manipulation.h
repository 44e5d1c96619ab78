// Lazy views that select part of an image: crop, select_channel, and the
// channel and pixel casts. They hold their source by value (views are cheap
// handles that share buffers) and compute pixels on access; a crop or a
// channel of an ImageView can also be written through:
//   crop(dest, box) = source;   // copies source into that region of dest
#pragma once

#include <type_traits>
#include <utility>

#include <vw/Image/ImageView.h>
#include <vw/Math/BBox.h>

namespace vw {

namespace internal {
// Copies a view into a writable view of the same size, pixel by pixel.
template <class DestV, class SrcV>
void assign_view(DestV const& dest, SrcV const& src) {
  if (src.cols() != dest.cols() || src.rows() != dest.rows() || src.planes() != dest.planes())
    vw_throw(ArgumentErr, "assigning a view of " << src.cols() << "x" << src.rows() << "x" << src.planes()
                                                 << " to one of " << dest.cols() << "x" << dest.rows() << "x"
                                                 << dest.planes());
  // Rasterise first: the source may read the same buffer.
  ImageView<typename SrcV::pixel_type> tmp = copy(src);
  for (int32 p = 0; p < dest.planes(); ++p)
    for (int32 y = 0; y < dest.rows(); ++y)
      for (int32 x = 0; x < dest.cols(); ++x) dest(x, y, p) = tmp(x, y, p);
}
}  // namespace internal

// ---------------------------------------------------------------------------
// CropView: the region [x0, x0 + cols) x [y0, y0 + rows) of a view. The region
// may reach outside the source when the source is edge-extended.
template <class ViewT>
class CropView {
public:
  using pixel_type = typename ViewT::pixel_type;

  CropView(ViewT view, int32 x0, int32 y0, int32 cols, int32 rows)
      : m_view(std::move(view)), m_x0(x0), m_y0(y0), m_cols(cols), m_rows(rows) {
    if (cols < 0 || rows < 0) vw_throw(ArgumentErr, "crop: negative size " << cols << "x" << rows);
    // An ImageView has nothing outside its pixels: a crop beyond them would
    // read other memory. (Crop an edge extension to reach outside.)
    if constexpr (std::is_same_v<ViewT, ImageView<pixel_type>>)
      if (cols > 0 && rows > 0 &&
          (x0 < 0 || y0 < 0 || int64(x0) + cols > m_view.cols() || int64(y0) + rows > m_view.rows()))
        vw_throw(ArgumentErr, "crop: (" << x0 << "," << y0 << ") " << cols << "x" << rows
                                        << " reaches outside an image of " << m_view.cols() << "x" << m_view.rows());
  }

  int32 cols() const { return m_cols; }
  int32 rows() const { return m_rows; }
  int32 planes() const { return m_view.planes(); }
  decltype(auto) operator()(int32 x, int32 y, int32 p = 0) const { return m_view(m_x0 + x, m_y0 + y, p); }

  template <class DestPixelT>
  void rasterize_into(ImageView<DestPixelT> const& dest, int32 x0, int32 y0) const {
    rasterize_region(m_view, dest, m_x0 + x0, m_y0 + y0);
  }

  // Writes a view of the same size into the cropped region.
  template <ImageViewType SrcV>
  CropView const& operator=(SrcV const& src) const {
    internal::assign_view(*this, src);
    return *this;
  }
  CropView const& operator=(CropView const& src) const {
    internal::assign_view(*this, src);
    return *this;
  }
  CropView(CropView const&) = default;

  ViewT const& child() const { return m_view; }
  int32 offset_x() const { return m_x0; }
  int32 offset_y() const { return m_y0; }

private:
  ViewT m_view;
  int32 m_x0, m_y0, m_cols, m_rows;
};

template <ImageViewType ViewT>
CropView<ViewT> crop(ViewT const& view, int32 x0, int32 y0, int32 cols, int32 rows) {
  return CropView<ViewT>(view, x0, y0, cols, rows);
}

template <ImageViewType ViewT>
CropView<ViewT> crop(ViewT const& view, BBox2i const& box) {
  return CropView<ViewT>(view, box.min().x(), box.min().y(), box.width(), box.height());
}

// Fills dest (the box's size) with the pixels of the view in the box.
template <ImageViewType ViewT, class PixelT>
void rasterize(ViewT const& view, ImageView<PixelT> const& dest, BBox2i const& box) {
  if (dest.cols() != box.width() || dest.rows() != box.height())
    vw_throw(ArgumentErr, "rasterize: destination of " << dest.cols() << "x" << dest.rows() << " for box " << box);
  rasterize_region(view, dest, box.min().x(), box.min().y());
}

// ---------------------------------------------------------------------------
// SelectChannelView: one channel of a compound pixel view, as a scalar view.
template <class ViewT>
class SelectChannelView {
public:
  using pixel_type = PixelChannelT<typename ViewT::pixel_type>;

  SelectChannelView(ViewT view, int32 channel_index) : m_view(std::move(view)), m_channel(channel_index) {
    if (channel_index < 0 || channel_index >= PixelNumChannels<typename ViewT::pixel_type>::value)
      vw_throw(ArgumentErr, "select_channel: no channel " << channel_index);
  }

  int32 cols() const { return m_view.cols(); }
  int32 rows() const { return m_view.rows(); }
  int32 planes() const { return m_view.planes(); }
  decltype(auto) operator()(int32 x, int32 y, int32 p = 0) const {
    using R = decltype(m_view(x, y, p));
    if constexpr (std::is_lvalue_reference_v<R> && !std::is_const_v<std::remove_reference_t<R>>)
      return static_cast<pixel_type&>(channel(m_view(x, y, p), m_channel));
    else
      return pixel_type(channel(m_view(x, y, p), m_channel));
  }

  template <ImageViewType SrcV>
  SelectChannelView const& operator=(SrcV const& src) const {
    internal::assign_view(*this, src);
    return *this;
  }
  SelectChannelView(SelectChannelView const&) = default;

private:
  ViewT m_view;
  int32 m_channel;
};

template <ImageViewType ViewT>
SelectChannelView<ViewT> select_channel(ViewT const& view, int32 channel_index) {
  return SelectChannelView<ViewT>(view, channel_index);
}

// ---------------------------------------------------------------------------
// Per-pixel function views: channel casts (with or without rescaling) and
// pixel shape casts.
template <class ViewT, class FuncT>
class PerPixelView {
public:
  using pixel_type = std::invoke_result_t<FuncT, typename ViewT::pixel_type>;

  PerPixelView(ViewT view, FuncT func) : m_view(std::move(view)), m_func(std::move(func)) {}
  int32 cols() const { return m_view.cols(); }
  int32 rows() const { return m_view.rows(); }
  int32 planes() const { return m_view.planes(); }
  pixel_type operator()(int32 x, int32 y, int32 p = 0) const { return m_func(m_view(x, y, p)); }

  // Rasterises the source region once, then maps it: a disk image below is
  // then read by bands, not pixel by pixel.
  void rasterize_into(ImageView<pixel_type> const& dest, int32 x0, int32 y0) const {
    ImageView<typename ViewT::pixel_type> src(dest.cols(), dest.rows(), dest.planes());
    rasterize_region(m_view, src, x0, y0);
    for (int32 p = 0; p < dest.planes(); ++p)
      for (int32 y = 0; y < dest.rows(); ++y) {
        auto* in = &src(0, y, p);
        pixel_type* out = &dest(0, y, p);
        for (int32 x = 0; x < dest.cols(); ++x) out[x] = m_func(in[x]);
      }
  }

private:
  ViewT m_view;
  FuncT m_func;
};

template <ImageViewType ViewT, class FuncT>
PerPixelView<ViewT, FuncT> per_pixel_view(ViewT const& view, FuncT func) {
  return PerPixelView<ViewT, FuncT>(view, std::move(func));
}

// Same pixel shape, new channel type, no rescaling (rounded, clamped).
template <class NewT, ImageViewType ViewT>
auto channel_cast(ViewT const& view) {
  return per_pixel_view(view, [](typename ViewT::pixel_type const& p) { return channel_cast<NewT>(p); });
}

// Same pixel shape, new channel type, rescaled: uint8 255 <-> float 1.0.
template <class NewT, ImageViewType ViewT>
auto channel_cast_rescale(ViewT const& view) {
  return per_pixel_view(view, [](typename ViewT::pixel_type const& p) { return channel_cast_rescale<NewT>(p); });
}

// New pixel shape over the same channel type (grey <-> RGB, alpha added
// opaque or dropped).
template <class NewPixelT, ImageViewType ViewT>
auto pixel_cast(ViewT const& view) {
  return per_pixel_view(view, [](typename ViewT::pixel_type const& p) { return pixel_cast<NewPixelT>(p); });
}

// New pixel shape and channel type, rescaled.
template <class NewPixelT, ImageViewType ViewT>
auto pixel_cast_rescale(ViewT const& view) {
  using SrcP = typename ViewT::pixel_type;
  return per_pixel_view(view, [](SrcP const& p) {
    return pixel_cast<NewPixelT>(channel_cast_rescale<PixelChannelT<NewPixelT>>(p));
  });
}

}  // namespace vw
