// Running minimum and maximum of samples (vw::math::MinMaxAccumulator), and
// the extreme channel values of a view.
#pragma once

#include <cstddef>

#include <vw/Core/Exception.h>
#include <vw/Image/ImageView.h>

namespace vw {
namespace math {

template <class T>
class MinMaxAccumulator {
public:
  void operator()(T const& v) {
    if (m_count == 0 || v < m_min) m_min = v;
    if (m_count == 0 || m_max < v) m_max = v;
    ++m_count;
  }
  // Both throw ArgumentErr "MinMaxAccumulator: no valid samples" when nothing
  // was added.
  T minimum() const {
    check();
    return m_min;
  }
  T maximum() const {
    check();
    return m_max;
  }
  std::size_t size() const { return m_count; }

private:
  void check() const {
    if (m_count == 0) throw ArgumentErr("MinMaxAccumulator: no valid samples");
  }
  T m_min{}, m_max{};
  std::size_t m_count = 0;
};

}  // namespace math

// The smallest and largest channel value over every pixel and channel of a
// view; an empty view throws "MinMaxAccumulator: no valid samples".
template <ImageViewType ViewT>
void min_max_channel_values(ViewT const& view, PixelChannelT<typename ViewT::pixel_type>& min,
                            PixelChannelT<typename ViewT::pixel_type>& max) {
  using P = typename ViewT::pixel_type;
  math::MinMaxAccumulator<PixelChannelT<P>> acc;
  ImageView<P> img = copy(view);
  for (int32 p = 0; p < img.planes(); ++p)
    for (int32 y = 0; y < img.rows(); ++y)
      for (int32 x = 0; x < img.cols(); ++x)
        for (int c = 0; c < PixelNumChannels<P>::value; ++c) acc(channel(img(x, y, p), c));
  min = acc.minimum();
  max = acc.maximum();
}

}  // namespace vw
