// Edge extension: views that answer for pixels outside their source.
//   ZeroEdgeExtension      outside reads as zero (all channels, alpha too)
//   ConstantEdgeExtension  outside reads as the nearest edge pixel
// edge_extend(view, ext) keeps the source's size but accepts any coordinate;
// edge_extend(view, x0, y0, cols, rows, ext) (or a box) also moves and resizes
// the view's window, e.g. to pad an image by zero columns.
#pragma once

#include <algorithm>
#include <utility>

#include <vw/Image/ImageView.h>
#include <vw/Math/BBox.h>

namespace vw {

struct ZeroEdgeExtension {
  template <class ViewT>
  typename ViewT::pixel_type value(ViewT const& view, int32 x, int32 y, int32 p) const {
    if (x < 0 || y < 0 || x >= view.cols() || y >= view.rows()) return typename ViewT::pixel_type();
    return view(x, y, p);
  }
};

struct ConstantEdgeExtension {
  template <class ViewT>
  typename ViewT::pixel_type value(ViewT const& view, int32 x, int32 y, int32 p) const {
    x = std::clamp<int32>(x, 0, view.cols() - 1);
    y = std::clamp<int32>(y, 0, view.rows() - 1);
    return view(x, y, p);
  }
};

template <class ViewT, class EdgeT>
class EdgeExtensionView {
public:
  using pixel_type = typename ViewT::pixel_type;

  EdgeExtensionView(ViewT view, EdgeT edge)
      : m_view(std::move(view)), m_edge(edge), m_x0(0), m_y0(0), m_cols(m_view.cols()), m_rows(m_view.rows()) {}
  EdgeExtensionView(ViewT view, int32 x0, int32 y0, int32 cols, int32 rows, EdgeT edge)
      : m_view(std::move(view)), m_edge(edge), m_x0(x0), m_y0(y0), m_cols(cols), m_rows(rows) {}

  int32 cols() const { return m_cols; }
  int32 rows() const { return m_rows; }
  int32 planes() const { return m_view.planes(); }

  // Any coordinate is valid, also outside [0, cols) x [0, rows).
  pixel_type operator()(int32 x, int32 y, int32 p = 0) const {
    return m_edge.value(m_view, x + m_x0, y + m_y0, p);
  }

  // Rasterises the part of the source that the region needs in one request
  // (a disk image is then read by bands), then extends it.
  void rasterize_into(ImageView<pixel_type> const& dest, int32 x0, int32 y0) const {
    const int32 sc = m_view.cols(), sr = m_view.rows();
    const int32 ax = x0 + m_x0, ay = y0 + m_y0;  // region in source coordinates
    if (sc == 0 || sr == 0) {
      fill(dest, pixel_type());
      return;
    }
    const int32 sx0 = std::clamp<int32>(ax, 0, sc - 1), sx1 = std::clamp<int32>(ax + dest.cols() - 1, 0, sc - 1);
    const int32 sy0 = std::clamp<int32>(ay, 0, sr - 1), sy1 = std::clamp<int32>(ay + dest.rows() - 1, 0, sr - 1);
    ImageView<pixel_type> part(sx1 - sx0 + 1, sy1 - sy0 + 1, m_view.planes());
    rasterize_region(m_view, part, sx0, sy0);
    for (int32 p = 0; p < dest.planes(); ++p)
      for (int32 y = 0; y < dest.rows(); ++y)
        for (int32 x = 0; x < dest.cols(); ++x) {
          int32 qx = ax + x, qy = ay + y;
          if (qx < 0 || qy < 0 || qx >= sc || qy >= sr) {
            // Outside: ask the extension about the clamped part only.
            dest(x, y, p) = m_edge.value(ClampedPart{part, sx0, sy0, sc, sr}, qx, qy, p);
          } else {
            dest(x, y, p) = part(qx - sx0, qy - sy0, p);
          }
        }
  }

  ViewT const& child() const { return m_view; }

private:
  // The source as seen through the rasterised part: valid for every pixel an
  // edge extension can ask about for this region.
  struct ClampedPart {
    using pixel_type = typename ViewT::pixel_type;
    ImageView<pixel_type> const& part;
    int32 x0, y0, c, r;
    int32 cols() const { return c; }
    int32 rows() const { return r; }
    int32 planes() const { return part.planes(); }
    pixel_type operator()(int32 x, int32 y, int32 p) const {
      x = std::clamp<int32>(x - x0, 0, part.cols() - 1);
      y = std::clamp<int32>(y - y0, 0, part.rows() - 1);
      return part(x, y, p);
    }
  };

  ViewT m_view;
  EdgeT m_edge;
  int32 m_x0, m_y0, m_cols, m_rows;
};

template <ImageViewType ViewT, class EdgeT>
EdgeExtensionView<ViewT, EdgeT> edge_extend(ViewT const& view, EdgeT edge) {
  return EdgeExtensionView<ViewT, EdgeT>(view, edge);
}

template <ImageViewType ViewT, class EdgeT>
EdgeExtensionView<ViewT, EdgeT> edge_extend(ViewT const& view, int32 x0, int32 y0, int32 cols, int32 rows,
                                            EdgeT edge) {
  return EdgeExtensionView<ViewT, EdgeT>(view, x0, y0, cols, rows, edge);
}

template <ImageViewType ViewT, class EdgeT>
EdgeExtensionView<ViewT, EdgeT> edge_extend(ViewT const& view, BBox2i const& box, EdgeT edge) {
  return EdgeExtensionView<ViewT, EdgeT>(view, box.min().x(), box.min().y(), box.width(), box.height(), edge);
}

}  // namespace vw
