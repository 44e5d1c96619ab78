// ImageViewRef<P>: a type-erased, shared reference to any view of pixel type
// P (an ImageView, a crop, a disk image...). Copies refer to the same view;
// pixels are computed by the view on access, and rasterising a region goes
// through the view's own rasterisation (a disk image reads bands).
#pragma once

#include <memory>
#include <type_traits>

#include <vw/Image/ImageView.h>

namespace vw {

template <class PixelT>
class ImageViewRef {
public:
  using pixel_type = PixelT;

  ImageViewRef() = default;

  template <ImageViewType ViewT>
    requires(!std::is_same_v<ViewT, ImageViewRef> && std::is_same_v<typename ViewT::pixel_type, PixelT>)
  ImageViewRef(ViewT const& view) : m_impl(std::make_shared<Model<ViewT>>(view)) {}

  int32 cols() const { return m_impl ? m_impl->cols() : 0; }
  int32 rows() const { return m_impl ? m_impl->rows() : 0; }
  int32 planes() const { return m_impl ? m_impl->planes() : 0; }
  PixelT operator()(int32 x, int32 y, int32 p = 0) const { return m_impl->pixel(x, y, p); }

  void rasterize_into(ImageView<PixelT> const& dest, int32 x0, int32 y0) const {
    if (m_impl) m_impl->rasterize(dest, x0, y0);
  }

  bool valid() const { return bool(m_impl); }

private:
  struct Concept {
    virtual ~Concept() = default;
    virtual int32 cols() const = 0;
    virtual int32 rows() const = 0;
    virtual int32 planes() const = 0;
    virtual PixelT pixel(int32 x, int32 y, int32 p) const = 0;
    virtual void rasterize(ImageView<PixelT> const& dest, int32 x0, int32 y0) const = 0;
  };
  template <class ViewT>
  struct Model final : Concept {
    explicit Model(ViewT const& v) : view(v) {}
    int32 cols() const override { return view.cols(); }
    int32 rows() const override { return view.rows(); }
    int32 planes() const override { return view.planes(); }
    PixelT pixel(int32 x, int32 y, int32 p) const override { return view(x, y, p); }
    void rasterize(ImageView<PixelT> const& dest, int32 x0, int32 y0) const override {
      rasterize_region(view, dest, x0, y0);
    }
    ViewT view;
  };
  std::shared_ptr<const Concept> m_impl;
};

}  // namespace vw
