// ImageView: a reference-counted, strided block of pixels in memory, and the
// view protocol every lazy view of the library follows.
//
// Copying an ImageView SHARES its pixel buffer (a thumbnail copied with its
// picture, the compositor's sources, the projector's cache lines all rely on
// it); `copy()` makes an independent buffer. Building or assigning an
// ImageView from any OTHER view (a crop, an edge extension, a disk image)
// rasterises that view into a new buffer.
//
// A view is any class with `pixel_type`, `cols()`, `rows()`, `planes()` and
// `operator()(x, y, plane)`, x being the column and y the row. A view may add
// `rasterize_into(dest, x0, y0)` to fill `dest` (its own size) with its
// pixels from (x0, y0) faster than pixel by pixel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <vw/Core/Exception.h>
#include <vw/Image/PixelTypes.h>

namespace vw {

template <class V>
concept ImageViewType = requires(V const& v) {
  typename V::pixel_type;
  { v.cols() } -> std::convertible_to<int32>;
  { v.rows() } -> std::convertible_to<int32>;
  { v.planes() } -> std::convertible_to<int32>;
  v(int32(0), int32(0), int32(0));
};

template <class PixelT>
class ImageView;

namespace internal {
// Views convert into an ImageView only between pixels of one shape and one
// channel type (float and PixelGray<float> alike); other conversions go
// through channel_cast / pixel_cast views so that rescaling is explicit.
template <class A, class B>
concept SamePixelShape = std::is_same_v<PixelChannelT<A>, PixelChannelT<B>> &&
                         PixelNumChannels<A>::value == PixelNumChannels<B>::value &&
                         std::is_convertible_v<A, B>;
}  // namespace internal

// Fills `dest` (keeping its size) with the pixels of `src` starting at
// (x0, y0): dest(i, j, p) = src(x0 + i, y0 + j, p).
template <class SrcV, class DestPixelT>
void rasterize_region(SrcV const& src, ImageView<DestPixelT> const& dest, int32 x0, int32 y0);

template <class PixelT>
class ImageView {
public:
  using pixel_type = PixelT;
  using result_type = PixelT&;

  ImageView() = default;
  ImageView(int32 cols, int32 rows, int32 planes = 1) { set_size(cols, rows, planes); }

  // Rasterises any other view into a new buffer.
  template <ImageViewType V>
    requires(!std::is_same_v<V, ImageView> && internal::SamePixelShape<typename V::pixel_type, PixelT>)
  ImageView(V const& view) {
    set_size(view.cols(), view.rows(), view.planes());
    rasterize_region(view, *this, 0, 0);
  }

  ImageView(ImageView const&) = default;
  ImageView(ImageView&&) noexcept = default;
  ImageView& operator=(ImageView const&) = default;
  ImageView& operator=(ImageView&&) noexcept = default;

  // Rasterises any other view into a NEW buffer (views sharing the old buffer
  // keep it), like construction.
  template <ImageViewType V>
    requires(!std::is_same_v<V, ImageView> && internal::SamePixelShape<typename V::pixel_type, PixelT>)
  ImageView& operator=(V const& view) {
    ImageView fresh;
    fresh.set_size(view.cols(), view.rows(), view.planes());
    rasterize_region(view, fresh, 0, 0);
    *this = std::move(fresh);
    return *this;
  }

  int32 cols() const { return m_cols; }
  int32 rows() const { return m_rows; }
  int32 planes() const { return m_planes; }

  // Pixel (x, y) of plane p; a reference into the shared buffer.
  PixelT& operator()(int32 x, int32 y, int32 p = 0) const {
    return m_origin[std::ptrdiff_t(p) * m_pstride + std::ptrdiff_t(y) * m_rstride + x];
  }

  // Resizes to cols x rows x planes with all pixels zero. Keeps the buffer
  // (and its contents) when the size is unchanged.
  void set_size(int32 cols, int32 rows, int32 planes = 1) {
    if (cols < 0 || rows < 0 || planes < 0)
      vw_throw(ArgumentErr, "ImageView::set_size: negative size " << cols << "x" << rows << "x" << planes);
    const std::size_t n = std::size_t(cols) * std::size_t(rows) * std::size_t(planes);
    if (cols == m_cols && rows == m_rows && planes == m_planes && (m_data || n == 0)) return;
    if (n > std::size_t(PTRDIFF_MAX) / sizeof(PixelT)) throw std::bad_alloc();
    if (n) {
      if constexpr (std::is_trivially_copyable_v<PixelT> && std::is_trivially_destructible_v<PixelT>) {
        // Zero bytes are zero pixels; calloc hands out fresh zero pages of a
        // large image without touching them.
        void* p = std::calloc(n, sizeof(PixelT));
        if (!p) throw std::bad_alloc();
        m_data = std::shared_ptr<PixelT[]>(static_cast<PixelT*>(p), [](PixelT* q) { std::free(q); });
      } else {
        m_data = std::shared_ptr<PixelT[]>(new PixelT[n]());
      }
    } else {
      m_data.reset();
    }
    m_origin = m_data.get();
    m_cols = cols;
    m_rows = rows;
    m_planes = planes;
    m_rstride = cols;
    m_pstride = std::ptrdiff_t(cols) * rows;
  }

  // A deep copy with its own buffer.
  ImageView copy() const {
    ImageView out(m_cols, m_rows, m_planes);
    rasterize_region(*this, out, 0, 0);
    return out;
  }

  // Memory layout, for the file readers and writers.
  PixelT* data() const { return m_origin; }
  std::ptrdiff_t cstride() const { return 1; }
  std::ptrdiff_t rstride() const { return m_rstride; }
  std::ptrdiff_t pstride() const { return m_pstride; }
  // Whether two views share one pixel buffer.
  bool shares_buffer_with(ImageView const& o) const { return m_data && m_data == o.m_data; }
  bool is_valid_image() const { return m_cols > 0 && m_rows > 0 && m_planes > 0; }

  void rasterize_into(ImageView<PixelT> const& dest, int32 x0, int32 y0) const {
    for (int32 p = 0; p < dest.planes(); ++p)
      for (int32 y = 0; y < dest.rows(); ++y)
        std::copy_n(&(*this)(x0, y0 + y, p), dest.cols(), &dest(0, y, p));
  }

private:
  std::shared_ptr<PixelT[]> m_data;
  PixelT* m_origin = nullptr;
  int32 m_cols = 0, m_rows = 0, m_planes = 0;
  std::ptrdiff_t m_rstride = 0, m_pstride = 0;
};

namespace internal {
template <class V, class DestView>
concept HasRasterizeInto = requires(V const& v, DestView const& d) { v.rasterize_into(d, int32(0), int32(0)); };
}  // namespace internal

template <class SrcV, class DestPixelT>
void rasterize_region(SrcV const& src, ImageView<DestPixelT> const& dest, int32 x0, int32 y0) {
  if (dest.cols() == 0 || dest.rows() == 0 || dest.planes() == 0) return;
  if constexpr (internal::HasRasterizeInto<SrcV, ImageView<DestPixelT>>) {
    src.rasterize_into(dest, x0, y0);
  } else {
    for (int32 p = 0; p < dest.planes(); ++p)
      for (int32 y = 0; y < dest.rows(); ++y) {
        DestPixelT* out = &dest(0, y, p);
        for (int32 x = 0; x < dest.cols(); ++x) out[x] = DestPixelT(src(x0 + x, y0 + y, p));
      }
  }
}

// A deep copy of any view as an ImageView.
template <ImageViewType V>
ImageView<typename V::pixel_type> copy(V const& view) {
  ImageView<typename V::pixel_type> out(view.cols(), view.rows(), view.planes());
  rasterize_region(view, out, 0, 0);
  return out;
}

// Fills every pixel of an ImageView with one value.
template <class PixelT>
void fill(ImageView<PixelT> const& image, PixelT const& value) {
  for (int32 p = 0; p < image.planes(); ++p)
    for (int32 y = 0; y < image.rows(); ++y)
      std::fill_n(&image(0, y, p), image.cols(), value);
}

}  // namespace vw
