// Laplacian pyramids of 8-bit pictures in signed 16-bit fixed point, and the
// in-memory composite that sums and collapses them (Burt-Adelson blending).
//
// The per-pixel loops work on the raw channel arrays (a level is an
// interleaved RGBA int16 buffer, a mask a plain int16 buffer) with integer
// arithmetic and branch-free selects, so that the compiler vectorises them.
#include "velmora-common/FastImageComposite.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <vw/Core/Log.h>
#include <vw/Core/Stopwatch.h>
#include <vw/FileIO/ImageIO.h>
#include <vw/Image/EdgeExtension.h>
#include <vw/Image/Grassfire.h>
#include <vw/Image/Manipulation.h>

#include "common/AbortHandler.h"
#include "common/Global.h"

namespace vw {
namespace mosaic {

// Debug level for the pyramid code. Above 0, generate_source_pyramid logs the image, mask and band
// sizes of each level. Above 1, debug_stats also logs per-channel minimum and maximum values.
int pyramid_debug = 0;

// The level count is ceil(log2(size * blend_frac)) + 1, capped at nlevel_max. Example: size 1000
// and blend_frac 0.1 give x = 100; log2 is 6.64, its ceiling is 7, so 8 levels. prepare rejects
// pictures with size * blend_frac below 1, which keeps the result at 1 or more for the assertion.
int num_pyramid_levels(int size, float blend_frac, int nlevel_max) {
  const float x = float(size) * blend_frac;
  const int l = int(std::ceil(std::log(double(x)) / std::log(2.0)) + 1);
  const int nlevel = l <= nlevel_max ? l : nlevel_max;
  vw_out(DebugMessage, "console") << "num_pyramid_levels: size=" << size << " blend_frac=" << blend_frac
                                  << " nlevel_max=" << nlevel_max << " nlevel=" << nlevel << "\n";
  VELMORA_ASSERT(nlevel>=1);
  return nlevel;
}

namespace {

template <class PixelT>
constexpr int kChannels = PixelNumChannels<PixelT>::value;

template <class PixelT>
using ChannelT = PixelChannelT<PixelT>;

// The flat channel array of an image (pixels are interleaved channels).
template <class PixelT>
ChannelT<PixelT>* channels_of(ImageView<PixelT> const& image) {
  return reinterpret_cast<ChannelT<PixelT>*>(image.data());
}
template <class PixelT>
ChannelT<PixelT>* row_of(ImageView<PixelT> const& image, int y) {
  // Points at the first channel of row y. Indexing past it as x * channels + c relies on a row's
  // pixels being contiguous, interleaved channels.
  return reinterpret_cast<ChannelT<PixelT>*>(&image(0, y));
}

// Truncating (toward zero) division by s; a power of two needs no divide
// instruction and keeps the loop vectorisable.
struct TruncDiv {
  // shift is log2(s) only for a positive power of two; otherwise it is -1 and callers use a real
  // division. Example: s = 4096 gives shift 12, and s = 1000 gives -1.
  explicit TruncDiv(int s) : divisor(s), shift(-1) {
    if (s > 0 && (s & (s - 1)) == 0) shift = __builtin_ctz(unsigned(s));
  }
  int divisor, shift;
};

// Float to int16 with truncation; out-of-range values (only from colour
// exceeding alpha in bad input) saturate instead of being undefined.
inline int16 trunc_to_int16(float v) {
  // The clamp must come first, because converting a float outside int16's range to int16 is
  // undefined behaviour.
  v = std::min(std::max(v, -32768.0f), 32767.0f);
  return int16(v);
}

// Half of a coordinate, truncating toward zero (the level rule).
inline int half(int v) { return v / 2; }
// An arithmetic shift rounds toward minus infinity: floor_half(-3) is -2, where half(-3) is -1.
// Doubled coordinates left of the coarse origin need this to land on the coarse pixel to their
// left.
inline int floor_half(int v) { return v >> 1; }

// The image library's bilinear doubling of `c` (constant edge extension
// inside the doubled size) at u, v in doubled units, channel ch; rounded to
// nearest with halves up, as the library's resampler stores integer pixels.
template <class PixelT>
inline int library_doubling(ImageView<PixelT> const& c, int u, int v, int ch) {
  using T = ChannelT<PixelT>;
  constexpr int n = kChannels<PixelT>;
  const int cols = c.cols(), rows = c.rows();
  // ix and iy are the coarse pixels at or before (u, v). Clamping x1 and y1 to the last column and
  // row makes the edge pixel repeat, which is the constant edge extension.
  const int ix = floor_half(u), iy = floor_half(v);
  const int x0 = std::clamp(ix, 0, cols - 1), x1 = std::clamp(ix + 1, 0, cols - 1);
  const int y0 = std::clamp(iy, 0, rows - 1), y1 = std::clamp(iy + 1, 0, rows - 1);
  const T* r0 = row_of(c, y0);
  const T* r1 = row_of(c, y1);
  const int a = r0[x0 * n + ch];
  if (!(u & 1) && !(v & 1)) return a;
  // Odd coordinates take the mean of two or four coarse pixels, with halves rounded up. Example: a
  // = 3 and its right neighbour 4 give (3 + 4 + 1) >> 1 = 4.
  if (!(v & 1)) return (a + r0[x1 * n + ch] + 1) >> 1;
  if (!(u & 1)) return (a + r1[x0 * n + ch] + 1) >> 1;
  return (a + r0[x1 * n + ch] + r1[x0 * n + ch] + r1[x1 * n + ch] + 2) >> 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// PositionedImage

template <class PixelT>
PositionedImage<PixelT>::PositionedImage(ImageView<PixelT> const& image_, BBox2i const& bbox_)
    : image(image_), bbox(bbox_) {
  VELMORA_ASSERT(bbox.width()==image.cols() && bbox.height()==image.rows());
}

// Gaussian reduction of one level. Each output sample is the separable [1 2 1] x [1 2 1] / 16
// filter, rounded by +8, taken at every even global coordinate. Coarse pixel X therefore sits at
// fine coordinate 2X. Pixels outside the image count as 0. The result has one extra repeated
// column and row.
template <class PixelT>
PositionedImage<PixelT> PositionedImage<PixelT>::reduce() const
  requires std::is_same_v<PixelChannelT<PixelT>, int16>
{
  using T = ChannelT<PixelT>;
  constexpr int n = kChannels<PixelT>;
  const int w = bbox.width(), h = bbox.height();
  // Pads to even coordinates S = min - p and E = max + q on each axis.
  const int px = (bbox.min().x() & 1) ? 1 : 2, qx = 1 + ((px + w + 1) & 1);
  const int py = (bbox.min().y() & 1) ? 1 : 2, qy = 1 + ((py + h + 1) & 1);
  const int sx = bbox.min().x() - px, ex = bbox.max().x() + qx;
  const int sy = bbox.min().y() - py, ey = bbox.max().y() + qy;
  const int fw = (ex - sx) / 2, fh = (ey - sy) / 2;  // filtered samples per axis
  // With the example above, the box runs from -1 to 4 (fw + 1 columns). This box depends only on
  // bbox, so a mask reduced from the same box gets the same box.
  BBox2i out_box(Vector2i(sx / 2, sy / 2), Vector2i(ex / 2 + 1, ey / 2 + 1));
  ImageView<PixelT> out(fw + 1, fh + 1);

  // Source column x of the image is entry x + kLeft of the vertical sums;
  // the filter reaches x = -3 (left pad 2) to x = w + 1 (right pad 2).
  constexpr int kLeft = 3;
  // Only columns 0 to w - 1 of vsum are written on each row. The kLeft columns before them and the
  // 2 after them stay 0 from construction, supplying the zero pad that the horizontal taps read.
  std::vector<int32> vsum(std::size_t(w + kLeft + 2) * n, 0);
  std::vector<T> zero_row(std::size_t(std::max(w, 1)) * n, T(0));
  int32* vs = vsum.data() + kLeft * n;
  for (int j = 0; j < fh; ++j) {
    // Filtered row j sits at image row 2j - py; it reads the rows around it.
    const int y = 2 * j - py;
    // Rows above or below the image read a row of zeros, which is the same zero extension as the
    // columns.
    const T* r0 = (y - 1 >= 0 && y - 1 < h) ? row_of(image, y - 1) : zero_row.data();
    const T* r1 = (y >= 0 && y < h) ? row_of(image, y) : zero_row.data();
    const T* r2 = (y + 1 >= 0 && y + 1 < h) ? row_of(image, y + 1) : zero_row.data();
    const int wn = w * n;
    for (int i = 0; i < wn; ++i) vs[i] = int32(r0[i]) + 2 * int32(r1[i]) + int32(r2[i]);
    T* o = row_of(out, j);
    for (int i = 0; i < fw; ++i) {
      const int32* c = vs + (2 * i - px) * n;
      // The horizontal [1 2 1] applied to the vertical [1 2 1] sums gives total weight 16, so
      // adding 8 and shifting right by 4 rounds the mean to nearest. Samples land at source column
      // 2i - px.
      for (int ch = 0; ch < n; ++ch) o[i * n + ch] = T((c[ch - n] + 2 * c[ch] + c[ch + n] + 8) >> 4);
    }
    // The extra last column repeats the one before it.
    std::memcpy(o + fw * n, o + (fw - 1) * n, sizeof(T) * n);
  }
  // The extra last row repeats the one before it, just as the extra column does on each row.
  std::memcpy(row_of(out, fh), row_of(out, fh - 1), sizeof(T) * n * (fw + 1));
  return PositionedImage(out, out_box);
}

// Turns this Gaussian level into a Laplacian band by subtracting the coarse level's bilinear
// doubling. Fine pixel (2X, 2Y) loses coarse pixel (X, Y). Odd positions lose the mean of two or
// four coarse neighbours. Fine pixels that no doubled coarse pixel covers are left as they are.
template <class PixelT>
void PositionedImage<PixelT>::subtract_expanded(PositionedImage const& coarse)
  requires std::is_same_v<PixelChannelT<PixelT>, int16>
{
  using T = ChannelT<PixelT>;
  constexpr int n = kChannels<PixelT>;
  BBox2i const& bo = coarse.bbox;
  const int cmx = bo.min().x(), cmy = bo.min().y();
  // Coarse pixels whose 2x2 fine footprint and right/lower neighbour are
  // both inside: the interior, done with integer means.
  const int ix0 = std::max(half(bbox.min().x() + 1), cmx), ix1 = std::min(half(bbox.max().x() - 1), bo.max().x() - 1);
  const int iy0 = std::max(half(bbox.min().y() + 1), cmy), iy1 = std::min(half(bbox.max().y() - 1), bo.max().y() - 1);
  const bool interior = ix0 < ix1 && iy0 < iy1;
  if (interior) {
    BBox2i bbox_o(Vector2i(ix0, iy0), Vector2i(ix1, iy1));
    VELMORA_ASSERT(bbox_o.min().x()*2 >= bbox.min().x() && bbox_o.min().y()*2 >= bbox.min().y());
    VELMORA_ASSERT((bbox_o.max().x()-1)*2+1 < bbox.max().x() && (bbox_o.max().y()-1)*2+1 < bbox.max().y());
    const int count = (ix1 - ix0) * n;
    for (int j = iy0; j < iy1; ++j) {
      const T* c0 = row_of(coarse.image, j - cmy) + (ix0 - cmx) * n;
      const T* c1 = row_of(coarse.image, j + 1 - cmy) + (ix0 - cmx) * n;
      T* f0 = row_of(image, 2 * j - bbox.min().y()) + (2 * ix0 - bbox.min().x()) * n;
      T* f1 = row_of(image, 2 * j + 1 - bbox.min().y()) + (2 * ix0 - bbox.min().x()) * n;
      // k walks every channel of every interior coarse pixel. The means are C++ integer divisions,
      // which truncate toward zero. Example: a = 100 and b = 103 take (203) / 2 = 101 off the
      // odd-column pixel.
      for (int k = 0; k < count; ++k) {
        const int i = k / n, ch = k % n;
        const int32 a = c0[k], b = c0[k + n], d = c1[k], e = c1[k + n];
        T* p0 = f0 + 2 * i * n + ch;
        T* p1 = f1 + 2 * i * n + ch;
        p0[0] = T(p0[0] - a);
        p0[n] = T(p0[n] - (a + b) / 2);
        p1[0] = T(p1[0] - (a + d) / 2);
        p1[n] = T(p1[n] - (a + b + d + e) / 4);
      }
    }
  }
  // The rim: every fine pixel outside the interior's footprint.
  const int fx0 = interior ? 2 * ix0 : bbox.max().x(), fx1 = interior ? 2 * ix1 : bbox.max().x();
  const int fy0 = interior ? 2 * iy0 : bbox.max().y(), fy1 = interior ? 2 * iy1 : bbox.max().y();
  const int cw2 = 2 * coarse.image.cols(), ch2 = 2 * coarse.image.rows();
  // u and v are fine coordinates measured from twice the coarse origin, which are the doubled
  // units library_doubling reads. Pixels beyond 2 x the coarse size are skipped.
  auto rim_pixel = [&](int X, int Y) {
    const int u = X - 2 * cmx, v = Y - 2 * cmy;
    if (u < 0 || v < 0 || u >= cw2 || v >= ch2) return;
    T* f = row_of(image, Y - bbox.min().y()) + (X - bbox.min().x()) * n;
    for (int ch = 0; ch < n; ++ch) f[ch] = T(f[ch] - library_doubling(coarse.image, u, v, ch));
  };
  for (int Y = bbox.min().y(); Y < bbox.max().y(); ++Y) {
    if (Y >= fy0 && Y < fy1) {
      for (int X = bbox.min().x(); X < fx0; ++X) rim_pixel(X, Y);
      for (int X = fx1; X < bbox.max().x(); ++X) rim_pixel(X, Y);
    } else {
      for (int X = bbox.min().x(); X < bbox.max().x(); ++X) rim_pixel(X, Y);
    }
  }
}

// Multiplies every channel by the mask value and divides by s, truncating toward zero. The product
// of two int16 values always fits in int32. Pixels outside the mask's box become 0. The mask has
// one value per pixel, so channel index k reads mask entry k / n.
template <class PixelT>
void PositionedImage<PixelT>::scale(PositionedImage<int16> const& mask, int s) {
  using T = ChannelT<PixelT>;
  constexpr int n = kChannels<PixelT>;
  BBox2i inter = bbox;
  inter.crop(mask.bbox);
  const TruncDiv div(s);
  for (int Y = bbox.min().y(); Y < bbox.max().y(); ++Y) {
    T* row = row_of(image, Y - bbox.min().y());
    // Rows that miss the mask's box entirely are cleared, and so are the columns on either side of
    // the overlap.
    if (inter.empty() || Y < inter.min().y() || Y >= inter.max().y()) {
      std::fill_n(row, std::size_t(bbox.width()) * n, T(0));
      continue;
    }
    const int lo = inter.min().x() - bbox.min().x(), hi = inter.max().x() - bbox.min().x();
    std::fill_n(row, std::size_t(lo) * n, T(0));
    std::fill_n(row + hi * n, std::size_t(bbox.width() - hi) * n, T(0));
    const int16* m = row_of(mask.image, Y - mask.bbox.min().y()) + (inter.min().x() - mask.bbox.min().x());
    T* p = row + lo * n;
    const int count = (hi - lo) * n;
    if (div.shift >= 0) {
      // An arithmetic shift floors, so negative products first get s - 1 added. This makes the
      // shift truncate toward zero, as the divide path does. Example: v = -5 and s = 4 give (-5 +
      // 3) >> 2 = -1, which equals -5 / 4.
      const int sh = div.shift, bias = s - 1;
      for (int k = 0; k < count; ++k) {
        const int32 v = int32(p[k]) * int32(m[k / n]);
        p[k] = T((v + ((v >> 31) & bias)) >> sh);
      }
    } else {
      for (int k = 0; k < count; ++k) p[k] = T((int32(p[k]) * int32(m[k / n])) / s);
    }
  }
}

// Adds this image into dest, whose top-left pixel sits at global (x, y), clipped to their overlap.
// With over, each destination pixel is first scaled by 1 - alpha / max, using the last channel as
// alpha. This composites premultiplied colour on top.
template <class PixelT>
void PositionedImage<PixelT>::addto(ImageView<PixelT> const& dest, int x, int y, bool over) const {
  using T = ChannelT<PixelT>;
  constexpr int n = kChannels<PixelT>;
  BBox2i inter = bbox;
  inter.crop(BBox2i(x, y, dest.cols(), dest.rows()));
  if (inter.empty()) return;
  const int count = inter.width() * n;
  const double full = std::numeric_limits<T>::max();
  for (int Y = inter.min().y(); Y < inter.max().y(); ++Y) {
    const T* s = row_of(image, Y - bbox.min().y()) + (inter.min().x() - bbox.min().x()) * n;
    T* d = row_of(dest, Y - y) + (inter.min().x() - x) * n;
    if (over) {
      for (int i = 0; i < inter.width(); ++i) {
        const double keep = 1.0 - double(s[i * n + n - 1]) / full;
        for (int ch = 0; ch < n; ++ch) d[i * n + ch] = T(double(d[i * n + ch]) * keep);
      }
    }
    for (int k = 0; k < count; ++k) d[k] = T(d[k] + s[k]);
  }
}

// reduce and subtract_expanded have requires clauses, so they exist only for the int16-channel
// instantiations. The uint8 one serves draft compositing through addto.
template class PositionedImage<int16>;
template class PositionedImage<PixelRGBA<int16>>;
template class PositionedImage<PixelRGBA<uint8>>;

// ---------------------------------------------------------------------------
// Boxes and statistics

void compute_pyramid_bboxes(int nlevel, BBox2i const& bbox, std::vector<BBox2i>& level_bboxes,
                            BBox2i& expanded_bbox) {
  // Level k + 1's box starts at min / 2 and is one pixel wider than half of level k's. With nlevel
  // of 0 or less, no levels are made and the expanded box is bbox itself.
  level_bboxes.clear();
  if (nlevel <= 0) {
    expanded_bbox = bbox;
    return;
  }
  level_bboxes.push_back(bbox);
  for (int k = 1; k < nlevel; ++k) {
    BBox2i const& b = level_bboxes.back();
    BBox2i next;
    for (int a = 0; a < 2; ++a) {
      const int m = b.min()[a], w = b.extent(a);
      next.min()[a] = m / 2;
      // Example: m = 5 and w = 10 give [2, 8). m = 0 and w = 8 give [0, 5).
      next.max()[a] = m / 2 + (w + m % 2) / 2 + 1;
    }
    level_bboxes.push_back(next);
  }
  // The patch box is shrunk as the levels shrink, then grown back by 2 * min - 1 and 2 * max. Any
  // picture touching the result can reach the patch through some level. Example: x range [10, 20)
  // with 3 levels shrinks to [5, 11) and then [2, 6), and grows back to [3, 12) and then [5, 24).
  BBox2i e = bbox;
  for (int k = 1; k < nlevel; ++k)
    for (int a = 0; a < 2; ++a) {
      e.min()[a] = e.min()[a] / 2;
      e.max()[a] = e.max()[a] / 2 + 1;
    }
  for (int k = 1; k < nlevel; ++k)
    for (int a = 0; a < 2; ++a) {
      e.min()[a] = 2 * e.min()[a] - 1;
      e.max()[a] = 2 * e.max()[a];
    }
  expanded_bbox = e;
}

namespace {
// Per-channel minimum and maximum over all pixels. Rows are read as int16, so only int16-channel
// images are passed in, through image_stats.
template <class PixelT>
void log_stats(ImageView<PixelT> const& image) {
  constexpr int n = kChannels<PixelT>;
  int lo[n], hi[n];
  std::fill_n(lo, n, std::numeric_limits<int>::max());
  std::fill_n(hi, n, std::numeric_limits<int>::min());
  for (int y = 0; y < image.rows(); ++y) {
    const int16* r = row_of(image, y);
    for (int i = 0; i < image.cols() * n; ++i) {
      lo[i % n] = std::min<int>(lo[i % n], r[i]);
      hi[i % n] = std::max<int>(hi[i % n], r[i]);
    }
  }
  std::ostream& out = vw_out(DebugMessage, "console");
  out << image.cols() << " x " << image.rows() << ", min = ";
  for (int c = 0; c < n; ++c) out << (c ? "," : "") << lo[c];
  out << ", max = ";
  for (int c = 0; c < n; ++c) out << (c ? "," : "") << hi[c];
  out << "\n";
}

template <class PixelT>
void debug_stats(const char* label, ImageView<PixelT> const& image) {
  // The label and statistics are logged only at pyramid_debug 2 or more.
  if (pyramid_debug <= 1) return;
  vw_out(DebugMessage, "console") << label;
  image_stats(image);
}
}  // namespace

void image_stats(ImageView<int16> const& image) { log_stats(image); }
void image_stats(ImageView<PixelRGBA<int16>> const& image) { log_stats(image); }

// ---------------------------------------------------------------------------
// MemoryImageComposite

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
MemoryImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::MemoryImageComposite(int nlevel, BBox2i const& output_bbox,
                                                                            int mask_scale)
    : m_nlevel(nlevel), m_mask_scale(mask_scale) {
  VELMORA_ASSERT(nlevel>=1);
  vw_out(DebugMessage, "console") << "MemoryImageComposite constructor, nlevel=" << nlevel
                                  << " output_bbox = " << output_bbox << "\n";
  // One output level per level box. Each source pyramid is summed into these levels by
  // add_to_output_pyramid, and then collapse_pyramid normalises and collapses them.
  compute_pyramid_bboxes(nlevel, output_bbox, m_level_bboxes, m_expanded_bbox);
  for (BBox2i const& b : m_level_bboxes) m_output_pyramid.emplace_back(b.width(), b.height());
}

namespace {

// trunc(float(v) * float(s) / 255) for every 8-bit v: 255 gives s exactly.
std::vector<int16> scale_table(int s) {
  // Example with s = 1024: 255 maps to 1024 and 128 maps to trunc(514.007) = 514. The same table
  // scales colour, alpha and mask.
  std::vector<int16> t(256);
  for (int v = 0; v < 256; ++v) t[v] = trunc_to_int16(float(v) * float(s) / 255.0f);
  return t;
}

// U = G * (s / alpha) per channel (alpha included), 0 where alpha is 0.
void unpremultiply(ImageView<PixelRGBA<int16>> const& g, ImageView<PixelRGBA<int16>> const& u, int s) {
  const float fs = float(s);
  for (int y = 0; y < g.rows(); ++y) {
    const int16* in = row_of(g, y);
    int16* out = row_of(u, y);
    for (int x = 0; x < g.cols(); ++x) {
      const int a = in[4 * x + 3];
      // Dividing by 1 where alpha is 0 avoids a division by zero, and keep then zeroes the result.
      // Where alpha is nonzero, alpha itself becomes s.
      const float f = fs / float(a ? a : 1);
      const float keep = a ? 1.0f : 0.0f;
      for (int c = 0; c < 4; ++c) out[4 * x + c] = trunc_to_int16(float(in[4 * x + c]) * f * keep);
    }
  }
}

// Every channel becomes (value * s) / alpha, 0 where alpha is 0.
void normalise(ImageView<PixelRGBA<int16>> const& level, int s) {
  const float fs = float(s);
  for (int y = 0; y < level.rows(); ++y) {
    int16* p = row_of(level, y);
    for (int x = 0; x < level.cols(); ++x) {
      const int a = p[4 * x + 3];
      const float fa = float(a ? a : 1);
      // After summing, alpha holds the total mask weight. Dividing every channel by it makes each
      // level a weighted average, with alpha becoming s where there was weight.
      const float keep = a ? 1.0f : 0.0f;
      for (int c = 0; c < 4; ++c) p[4 * x + c] = trunc_to_int16((float(p[4 * x + c]) * fs) / fa * keep);
    }
  }
}

// Adds the library's bilinear doubling of `coarse` (constant edge
// extension), read from (offx, offy) in doubled units, to every pixel of
// `fine`, with wrap-around. Rounds like the library's resampler: pairs
// (a+b+1)>>1, quads (a+b+c+d+2)>>2.
void add_doubled(ImageView<PixelRGBA<int16>> const& fine, ImageView<PixelRGBA<int16>> const& coarse, int offx,
                 int offy) {
  constexpr int n = 4;
  const int w = fine.cols();
  if (w == 0 || fine.rows() == 0) return;
  // The coarse columns are floor_half of the first and last doubled u, plus one more for the right
  // neighbour. Each is clamped to the coarse image, so out-of-range columns repeat the edge pixel.
  const int cx0 = floor_half(offx), cx1 = floor_half(offx + w - 1) + 1;  // coarse columns read
  const int tn = cx1 - cx0 + 1;
  std::vector<int32> t(std::size_t(tn) * n);
  std::vector<int> col(tn);
  for (int i = 0; i < tn; ++i) col[i] = std::clamp(cx0 + i, 0, coarse.cols() - 1);
  for (int y = 0; y < fine.rows(); ++y) {
    const int v = offy + y, iy = floor_half(v);
    const int16* r0 = row_of(coarse, std::clamp(iy, 0, coarse.rows() - 1));
    const int16* r1 = row_of(coarse, std::clamp(iy + 1, 0, coarse.rows() - 1));
    // t holds a vertical sum per coarse column. On odd v it is two rows; on even v it is twice one
    // row. The horizontal step can then always divide by 4, and even-v results equal the pair
    // rounding.
    if (v & 1) {
      for (int i = 0; i < tn; ++i)
        for (int c = 0; c < n; ++c) t[i * n + c] = int32(r0[col[i] * n + c]) + int32(r1[col[i] * n + c]);
    } else {
      for (int i = 0; i < tn; ++i)
        for (int c = 0; c < n; ++c) t[i * n + c] = 2 * int32(r0[col[i] * n + c]);
    }
    // Fine x reads doubled u = offx + x: even u is t[u/2] alone, odd u the
    // pair t[(u-1)/2], t[(u+1)/2].
    int16* f = row_of(fine, y);
    int x = 0;
    if (offx & 1) {  // the first fine pixel is an odd one
      // An odd first u takes t[0] and t[1]: (t0 + t1 + 2) >> 2. This is the quad rounding on odd v
      // and the pair rounding on even v.
      for (int c = 0; c < n; ++c) f[c] = int16(f[c] + ((t[c] + t[n + c] + 2) >> 2));
      x = 1;
    }
    // Pairs (even u, odd u) from here on.
    const int base = floor_half(offx + x) - cx0;
    const int pairs = (w - x) / 2;
    int16* fp = f + x * n;
    const int32* tp = t.data() + base * n;
    for (int i = 0; i < pairs; ++i)
      for (int c = 0; c < n; ++c) {
        const int32 a = tp[i * n + c], b = tp[(i + 1) * n + c];
        // An even u is (2a + 2) >> 2. On even v, where a = 2c, this gives c exactly. Example: c =
        // 7 gives a = 14 and (28 + 2) >> 2 = 7.
        fp[2 * i * n + c] = int16(fp[2 * i * n + c] + ((2 * a + 2) >> 2));
        fp[(2 * i + 1) * n + c] = int16(fp[(2 * i + 1) * n + c] + ((a + b + 2) >> 2));
      }
    if ((w - x) & 1) {  // a last even one
      const int32* tl = tp + pairs * n;
      int16* fl = fp + 2 * pairs * n;
      for (int c = 0; c < n; ++c) fl[c] = int16(fl[c] + ((2 * tl[c] + 2) >> 2));
    }
  }
}

}  // namespace

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
void MemoryImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::generate_source_pyramid(
    BBox2i const& bbox, ImageView<SrcPixelT> const& image, ImageView<uint8> const& mask, int nlevel, int s,
    pyramid_type& out) {
  // Builds one picture's Laplacian pyramid. The source and mask are scaled to 0..s and each is
  // reduced nlevel - 1 times. Coarser Gaussian levels are unpremultiplied. Each band is the
  // unpremultiplied level minus the doubled next one, multiplied by the mask, with alpha replaced
  // by the mask weight. The last level is the coarsest image itself.
  static_assert(std::is_same_v<SrcPixelT, PixelRGBA<uint8>> && std::is_same_v<PyrPixelT, PixelRGBA<int16>>,
                "only 8-bit RGBA sources and RGBA int16 levels");
  ScopedWatch whole("MemoryImageComposite::generate_source_pyramid");
  vw_out(DebugMessage, "console") << "generate_source_pyramid\n";
  vw_out(DebugMessage, "console") << "image_high has bbox " << bbox << "\n";
  // These are built only for their constructors' assertions: the image and the mask must both have
  // bbox's size.
  PositionedImage<SrcPixelT> check_image(image, bbox);
  PositionedImage<uint8> check_mask(mask, bbox);
  (void)check_image;
  (void)check_mask;
  const std::vector<int16> table = scale_table(s);

  ImageView<PyrPixelT> g0(image.cols(), image.rows());
  {
    ScopedWatch w("MemoryImageComposite::generate_source_pyramid scale source");
    for (int y = 0; y < image.rows(); ++y) {
      const uint8* in = row_of(image, y);
      int16* o = row_of(g0, y);
      for (int i = 0; i < image.cols() * 4; ++i) o[i] = table[in[i]];
    }
  }
  debug_stats("source image: ", g0);
  // With no levels, nothing is pushed to out; the scaled image is only logged.
  if (nlevel <= 0) return;

  std::vector<PositionedImage<PyrPixelT>> g;  // premultiplied Gaussian chain
  g.emplace_back(g0, bbox);
  {
    ScopedWatch w("MemoryImageComposite::generate_source_pyramid reduce");
    for (int k = 1; k < nlevel; ++k) g.push_back(g.back().reduce());
  }
  std::vector<PositionedImage<int16>> m;  // mask chain
  {
    ScopedWatch w("MemoryImageComposite::generate_source_pyramid scale mask");
    ImageView<int16> m0(mask.cols(), mask.rows());
    for (int y = 0; y < mask.rows(); ++y) {
      const uint8* in = &mask(0, y);
      int16* o = &m0(0, y);
      for (int x = 0; x < mask.cols(); ++x) o[x] = table[in[x]];
    }
    debug_stats("source mask: ", m0);
    m.emplace_back(m0, bbox);
  }
  {
    ScopedWatch w("MemoryImageComposite::generate_source_pyramid reduce");
    // The mask is reduced with the same filter from the same box, so m[k] has g[k]'s box and size.
    // The mask rows read below rely on this.
    for (int k = 1; k < nlevel; ++k) m.push_back(m.back().reduce());
  }
  // Unpremultiplied copies: level 0 stays as it is, coarser levels are
  // divided by their own alpha only now that every reduction is done.
  std::vector<PositionedImage<PyrPixelT>> u(nlevel);
  u[0] = g[0];
  {
    ScopedWatch w("MemoryImageComposite::generate_source_pyramid unpremultiply");
    for (int k = 1; k < nlevel; ++k) {
      ImageView<PyrPixelT> uk(g[k].image.cols(), g[k].image.rows());
      debug_stats(("image low before upm, level " + std::to_string(k) + ": ").c_str(), g[k].image);
      // Each coarse level is divided by its own alpha, so its colour is full-scale where alpha is
      // small. The doubling subtracted from the finer band then carries colour, not coverage.
      unpremultiply(g[k].image, uk, s);
      debug_stats(("image low after upm, level " + std::to_string(k) + ": ").c_str(), uk);
      u[k] = PositionedImage<PyrPixelT>(uk, g[k].bbox);
    }
  }
  for (int k = 0; k < nlevel; ++k) {
    // band shares u[k]'s pixels and changes them in place. The ascending order matters: u[k] is
    // read, unchanged, as the coarse level for band k - 1 before band k overwrites it.
    PositionedImage<PyrPixelT> band = u[k];
    if (k < nlevel - 1) {
      // Level 0 shares g0's pixels with u[0]; nothing reads g0 again.
      ScopedWatch w("MemoryImageComposite::generate_source_pyramid subtract_expanded");
      debug_stats("diff before: ", band.image);
      // The coarsest level skips this step and keeps its full content as the residual.
      band.subtract_expanded(u[k + 1]);
      debug_stats("diff after: ", band.image);
    }
    {
      ScopedWatch w("MemoryImageComposite::generate_source_pyramid multiply mask");
      band.scale(m[k], s);
      for (int y = 0; y < band.image.rows(); ++y) {
        int16* p = row_of(band.image, y);
        const int16* mk = &m[k].image(0, y);
        // Alpha becomes the mask weight itself, not a masked alpha. Summed over pictures, it is
        // the total weight that normalise divides by.
        for (int x = 0; x < band.image.cols(); ++x) p[4 * x + 3] = mk[x];
      }
    }
    if (pyramid_debug > 0) {
      auto size = [](const char* label, auto const& im) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%dx%d", label, int(im.cols()), int(im.rows()));
        return std::string(buf);
      };
      vw_out(DebugMessage, "console") << "level " << k << size(" high:", g[k].image) << size(" low:", u[k].image)
                                      << size(" mask:", m[k].image) << size(" diff:", band.image) << "\n";
    }
    debug_stats(("image high, level " + std::to_string(k) + ": ").c_str(), band.image);
    out.push_back(band);
  }
}

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
void MemoryImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::add_to_output_pyramid(pyramid_type const& p) {
  vw_out(DebugMessage, "console") << "add_to_output_pyramid\n";
  // A pyramid may have more levels than this composite; levels past m_nlevel are ignored. Each
  // level is added without over, at its level box's origin, clipped to that box.
  VELMORA_ASSERT(int(p.size()) >= m_nlevel);
  for (int k = 0; k < m_nlevel; ++k)
    p[k].addto(m_output_pyramid[k], m_level_bboxes[k].min().x(), m_level_bboxes[k].min().y(), false);
}

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
void MemoryImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::replace_pyramid_level(int level,
                                                                                 ImageView<SrcPixelT> const& image) {
  vw_out(DebugMessage, "console") << "replace_pyramid_level: level=" << level << " image is " << image.cols() << "x"
                                  << image.rows() << "\n";
  VELMORA_ASSERT(image.cols() == m_output_pyramid[m_nlevel-1].cols());
  VELMORA_ASSERT(image.rows() == m_output_pyramid[m_nlevel-1].rows());
  ImageView<PyrPixelT>& dest = m_output_pyramid[m_nlevel - 1];
  for (int y = 0; y < image.rows(); ++y) {
    const uint8* in = row_of(image, y);
    int16* o = row_of(dest, y);
    // The coarsest level is overwritten with the image's raw 8-bit channel values, which are not
    // scaled by s. The image must match that level's size.
    for (int i = 0; i < image.cols() * 4; ++i) o[i] = int16(in[i]);
  }
}

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
void MemoryImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::collapse_pyramid(ImageView<OutPixelT>& out) {
  vw_out(DebugMessage, "console") << "collapse_pyramid\n";
  VELMORA_ASSERT(int(m_output_pyramid.size()) == m_nlevel);
  const int s = m_mask_scale;
  {
    ScopedWatch w("collapse_pyramid: collapse");
    // From coarsest to finest: each level is normalised, and then the already collapsed coarser
    // level is doubled into it. The coarser level was normalised in the previous pass before this
    // addition.
    for (int k = m_nlevel - 1; k >= 0; --k) {
      normalise(m_output_pyramid[k], s);
      if (k < m_nlevel - 1) {
        ImageView<PyrPixelT> const& coarse = m_output_pyramid[k + 1];
        // Clearing the coarse alpha before the last doubling leaves level 0's alpha as its own
        // normalised weight. That weight is s or 0 per pixel, so coarse levels cannot widen the
        // coverage.
        if (k == 0)  // alpha comes from full resolution alone
          for (int y = 0; y < coarse.rows(); ++y) {
            int16* p = row_of(coarse, y);
            for (int x = 0; x < coarse.cols(); ++x) p[4 * x + 3] = 0;
          }
        // The offset is in doubled units: the fine box's origin minus twice the coarse box's
        // origin. This is the fine-to-coarse alignment reduce uses.
        add_doubled(m_output_pyramid[k], coarse, m_level_bboxes[k].min().x() - 2 * m_level_bboxes[k + 1].min().x(),
                    m_level_bboxes[k].min().y() - 2 * m_level_bboxes[k + 1].min().y());
      }
    }
  }
  ImageView<PyrPixelT> const& level0 = m_output_pyramid[0];
  ImageView<OutPixelT> result(level0.cols(), level0.rows());
  {
    ScopedWatch w("collapse_pyramid: copy to output");
    const float fs = float(s);
    const double to8 = 255.0 / double(s);
    for (int y = 0; y < level0.rows(); ++y) {
      int16* p = row_of(level0, y);
      uint8* o = row_of(result, y);
      for (int x = 0; x < level0.cols(); ++x) {
        // Colour survives only where full resolution had weight.
        const float f = float(p[4 * x + 3]) / fs;
        for (int c = 0; c < 4; ++c) {
          const float v = float(p[4 * x + c]) * f;
          // The value is saturated to int16, scaled by 255 / s, clamped to 0..255 and truncated.
          // Example with s = 1024, full alpha and value 512: 512 * 255 / 1024 = 127.5, stored as
          // 127.
          double d = to8 * double(v < 32767.0f ? (v > -32768.0f ? int(v) : -32768) : 32767);
          d = d < 0.0 ? 0.0 : (d > 255.0 ? 255.0 : d);
          o[4 * x + c] = uint8(d);
        }
      }
    }
  }
  out = result;
  // The levels are released, so collapse runs once per composite. A second call would fail the
  // level-count assertion.
  m_output_pyramid.clear();
}

template class MemoryImageComposite<PixelRGBA<uint8>, PixelRGBA<uint8>, PixelRGBA<int16>>;

// ---------------------------------------------------------------------------
// FastImageComposite

namespace internal {

// Bytes for cache accounting: 4 one-byte channels per pixel.
std::size_t SourceGenerator::size() const { return std::size_t(source.cols()) * std::size_t(source.rows()) * 4; }

std::shared_ptr<ImageView<PixelRGBA<uint8>>> SourceGenerator::generate() const {
  vw_out(DebugMessage, "console") << "SourceGenerator " << name << " generating " << source.cols() << "x"
                                  << source.rows() << "\n";
  auto image = std::make_shared<ImageView<PixelRGBA<uint8>>>(source.cols(), source.rows(), source.planes());
  // The whole source view is rasterised into a new buffer. The cache can drop this buffer and
  // regenerate it.
  rasterize_region(source, *image, 0, 0);
  return image;
}

std::size_t GrassfireGenerator::size() const { return std::size_t(cols) * std::size_t(rows) * 2; }

std::shared_ptr<ImageView<uint16>> GrassfireGenerator::generate() const {
  // Dereferencing the handle yields the cached source, generating it if needed.
  std::shared_ptr<ImageView<PixelRGBA<uint8>>> image = *source;
  // The border is the zero just outside the picture: padding by one
  // transparent pixel keeps the picture's own edge pixels (distance 1) in
  // its mask where no other picture covers them.
  ImageView<int32> d = grassfire(
      edge_extend(select_channel(*image, 3), -1, -1, image->cols() + 2, image->rows() + 2, ZeroEdgeExtension()));
  auto out = std::make_shared<ImageView<uint16>>(image->cols(), image->rows());
  for (int32 y = 0; y < out->rows(); ++y) {
    // Reading from (1, y + 1) drops the one-pixel pad. Distances above 65535 are clamped to fit
    // uint16.
    const int32* in = &d(1, y + 1);
    uint16* o = &(*out)(0, y);
    for (int32 x = 0; x < out->cols(); ++x) o[x] = uint16(std::min<int32>(in[x], 65535));
  }
  return out;
}

std::size_t PyramidGenerator::size() const {
  BBox2i const& b = geometry->bboxes[index];
  // Example: a 300x200 box gives 60000 * 10 * 4 / 3 = 800000.
  return std::size_t(double(b.width()) * double(b.height()) * 10.0 * 4.0 / 3.0);
}

std::shared_ptr<Pyramid<PixelRGBA<int16>>> PyramidGenerator::generate() const {
  vw_out(DebugMessage, "console") << "FastImageComposite generating pyramid " << index << "\n";
  std::shared_ptr<ImageView<PixelRGBA<uint8>>> image;
  {
    ScopedWatch w("PyramidGenerator::generate load source");
    // The pyramid is built from the whole source, but the source stays reachable through its
    // handle.
    image = *source;
    // The pyramid stands in for the source from now on.
    source.deprioritize();
  }
  ImageView<uint8> mask;
  std::string const& filename = geometry->mask_filenames[index];
  {
    ScopedWatch w("PyramidGenerator::generate load mask");
    try {
      // The mask file is the one generate_masks writes during prepare, so pyramids must not be
      // generated before prepare.
      read_image(mask, filename);
      if (mask.cols() != image->cols() || mask.rows() != image->rows())
        vw_throw(IOErr, "Mask " << filename << " is " << mask.cols() << "x" << mask.rows() << ", its picture "
                                << image->cols() << "x" << image->rows());
    } catch (std::exception& e) {
      global::unexpected_exception(e, "velmora-common/FastImageComposite", 1317, "Reading image mask");
      throw;
    }
  }
  auto pyramid = std::make_shared<Pyramid<PixelRGBA<int16>>>();
  // The box, level count and scale are read from the shared geometry when the pyramid is
  // generated. Each pyramid therefore uses the shifted boxes and the nlevel that prepare set.
  MemoryImageComposite<>::generate_source_pyramid(geometry->bboxes[index], *image, mask, geometry->nlevel,
                                                  geometry->mask_scale, *pyramid);
  return pyramid;
}

}  // namespace internal

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
FastImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::FastImageComposite(int mask_scale)
    : m_geometry(std::make_shared<internal::CompositeGeometry>()),
      m_mask_scale(mask_scale),
      m_cache(&vw_system_cache()) {
  static_assert(std::is_same_v<OutPixelT, PixelRGBA<uint8>> && std::is_same_v<SrcPixelT, PixelRGBA<uint8>> &&
                    std::is_same_v<PyrPixelT, PixelRGBA<int16>>,
                "only 8-bit RGBA output and sources, RGBA int16 levels");
  // The geometry is shared with every PyramidGenerator through a shared pointer, so prepare's
  // later changes to boxes and nlevel reach them.
  m_geometry->mask_scale = mask_scale;
}

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
void FastImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::insert(ImageViewRef<SrcPixelT> const& image, int x, int y,
                                                                std::string const& mask_filename) {
  // The index i ties together the source, its handles, its mask file name and its box. Every
  // per-picture vector grows by one per call.
  const int i = int(m_sources.size());
  vw_out(DebugMessage, "console") << "FastImageComposite inserting image " << i << ", size=(" << image.cols() << "x"
                                  << image.rows() << ") at (" << x << "," << y << ")\n";
  m_sources.push_back(image);
  m_source_handles.push_back(m_cache->insert(internal::SourceGenerator{image, "Image " + std::to_string(i)}));
  m_geometry->mask_filenames.push_back(mask_filename);
  BBox2i b(x, y, image.cols(), image.rows());
  m_geometry->bboxes.push_back(b);
  // Only a handle is stored here; the pyramid is generated the first time blend_patch dereferences
  // it.
  m_pyramid_handles.push_back(m_cache->insert(internal::PyramidGenerator{m_geometry, m_source_handles.back(), i}));
  vw_out(DebugMessage, "console") << "bboxes[" << i << "] = " << b << "\n";
  // m_bbox is the union of all inserted boxes in caller coordinates; its minimum becomes the shift
  // in prepare.
  if (i == 0)
    m_bbox = b;
  else
    m_bbox.grow(b);
}

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
void FastImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::prepare(ProgressCallback const& progress) {
  ScopedWatch watch("FastImageComposite::prepare");
  std::vector<BBox2i>& bboxes = m_geometry->bboxes;
  // A picture too small for one pyramid level is bad input, not an
  // internal error: refuse it before anything is written.
  int smallest = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < bboxes.size(); ++i) {
    smallest = std::min({smallest, bboxes[i].width(), bboxes[i].height()});
    // Example: blend fraction 0.1 and an 8x100 picture give 0.8, which is rejected. The negated
    // test also rejects a NaN product.
    if (!(float(std::min(bboxes[i].width(), bboxes[i].height())) * m_blend_frac >= 1.0f))
      vw_throw(ArgumentErr, "Cannot blend picture " << i << ": " << bboxes[i].width() << "x" << bboxes[i].height()
                                                    << " pixels is too small for blend fraction " << m_blend_frac);
  }
  // The shift moves every picture box so that the union's minimum becomes the origin. Later patch
  // boxes are in these shifted coordinates.
  const Vector2i shift = -m_bbox.min();
  vw_out(DebugMessage, "console") << "FastImageComposite translating sources by " << shift << "\n";
  for (BBox2i& b : bboxes) b += shift;
  // The level count follows the smallest picture side, so every picture supports all levels.
  if (!bboxes.empty()) m_geometry->nlevel = num_pyramid_levels(smallest, m_blend_frac, 100);
  // Draft mode writes no masks, and draft_patch never reads them.
  if (!m_draft_mode) {
    SubProgressCallback sub(progress, 0.0, 0.3);
    generate_masks(sub);
  }
  progress.abort_if_requested();
  progress.report_finished();
}

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
void FastImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::generate_masks(ProgressCallback const& progress) const {
  vw_out(DebugMessage, "console") << "Generating masks...\n";
  std::vector<BBox2i> const& bboxes = m_geometry->bboxes;
  const int m = int(m_sources.size());
  std::vector<Cache::Handle<internal::GrassfireGenerator>> distances;
  // One distance map per picture: each pixel's grassfire distance to the nearest transparent
  // pixel.
  for (int i = 0; i < m; ++i)
    distances.push_back(m_cache->insert(
        internal::GrassfireGenerator{m_source_handles[i], m_sources[i].cols(), m_sources[i].rows()}));
  for (int n = 0; n < m; ++n) {
    ImageView<uint16> d;
    {
      ScopedWatch w("FastImageComposite::generate_masks grassfire");
      // copy takes a private copy of the cached map, which is then zeroed in place.
      d = distances[n]->copy();
    }
    for (int i = 0; i < m; ++i) {
      if (i == n) continue;
      BBox2i overlap = bboxes[n];
      overlap.crop(bboxes[i]);
      if (!overlap.empty()) {
        ScopedWatch w("FastImageComposite::generate_masks generate mask");
        std::shared_ptr<ImageView<uint16>> other = *distances[i];
        // Ties stay with the higher index: a lower n yields on equality.
        const int tie = n < i ? 1 : 0;
        for (int y = overlap.min().y(); y < overlap.max().y(); ++y) {
          uint16* own = &d(overlap.min().x() - bboxes[n].min().x(), y - bboxes[n].min().y());
          const uint16* their = &(*other)(overlap.min().x() - bboxes[i].min().x(), y - bboxes[i].min().y());
          for (int x = 0; x < overlap.width(); ++x)
            own[x] = (int(own[x]) < int(their[x]) + tie) ? uint16(0) : own[x];
        }
      }
      progress.report_progress(double(i + (m + 1) * n) / (double(m) * (m + 1)));
    }
    ImageView<uint8> mask(d.cols(), d.rows());
    {
      ScopedWatch w("FastImageComposite::generate_masks generate mask");
      for (int y = 0; y < d.rows(); ++y) {
        const uint16* in = &d(0, y);
        uint8* o = &mask(0, y);
        // Any distance left nonzero marks full weight. Pixels outside the picture's alpha had
        // distance 0 and stay at 0.
        for (int x = 0; x < d.cols(); ++x) o[x] = in[x] ? 255 : 0;
      }
    }
    {
      ScopedWatch w("FastImageComposite::generate_masks save mask");
      std::string const& filename = m_geometry->mask_filenames[n];
      vw_out(DebugMessage, "console") << "FastImageComposite::generate_masks writing " << filename << "\n";
      try {
        // The dummy callback keeps writing out of the caller's progress range.
        write_image(filename, mask, ProgressCallback::dummy_instance());
      } catch (std::exception& e) {
        global::unexpected_exception(e, "velmora-common/FastImageComposite", 1236, "Saving image mask");
        throw;
      }
    }
    progress.report_progress(double(n + 1) / m);
  }
}

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
ImageView<OutPixelT> FastImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::blend_patch(BBox2i const& bbox) const {
  ScopedWatch watch("blend_patch");
  // With no pictures the patch is a fresh image of the box's size.
  if (m_sources.empty()) return ImageView<OutPixelT>(bbox.width(), bbox.height());
  std::vector<int> work;
  std::optional<MemoryImageComposite<OutPixelT, SrcPixelT, PyrPixelT>> composite;
  {
    ScopedWatch w("blend_patch: compute bounding boxes");
    vw_out(DebugMessage, "console") << "FastImageComposite compositing patch " << bbox << "...\n";
    composite.emplace(m_geometry->nlevel, bbox, m_mask_scale);
  }
  {
    ScopedWatch w("blend_patch: find images");
    std::vector<int> later;
    for (int i = 0; i < int(m_sources.size()); ++i) {
      // Only pictures whose box meets the expanded box can reach the patch through some level.
      if (!m_geometry->bboxes[i].intersects(composite->expanded_bbox())) continue;
      // Pyramids in the cache first, before new ones could push them out.
      (m_pyramid_handles[i].valid() ? work : later).push_back(i);
    }
    work.insert(work.end(), later.begin(), later.end());
  }
  for (int i : work) {
    std::shared_ptr<Pyramid<PyrPixelT>> pyramid = *m_pyramid_handles[i];
    ScopedWatch w("blend_patch: add to output pyramid");
    // Every band is summed into the patch's levels, and then all the levels are collapsed at once.
    composite->add_to_output_pyramid(*pyramid);
  }
  ImageView<OutPixelT> out;
  composite->collapse_pyramid(out);
  return out;
}

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
ImageView<OutPixelT> FastImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::draft_patch(BBox2i const& bbox) const {
  vw_out(DebugMessage, "console") << "FastImageComposite compositing patch " << bbox << "...\n";
  // Draft mode has no blending: pictures overlapping the patch are composited over the result in
  // insertion order, so later pictures cover earlier ones.
  ImageView<OutPixelT> out(bbox.width(), bbox.height());
  for (int i = 0; i < int(m_sources.size()); ++i) {
    BBox2i const& b = m_geometry->bboxes[i];
    if (!b.intersects(bbox)) continue;
    BBox2i part = b;
    part.crop(bbox);
    ImageView<SrcPixelT> piece(part.width(), part.height());
    rasterize_region(m_sources[i], piece, part.min().x() - b.min().x(), part.min().y() - b.min().y());
    // Only the part of the source inside the patch is rasterised, read from its offset within the
    // picture.
    PositionedImage<SrcPixelT>(piece, part).addto(out, bbox.min().x(), bbox.min().y(), true);
  }
  return out;
}

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
OutPixelT FastImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::operator()(int32 x, int32 y, int32) const {
  // A single pixel goes through the same patch path as rasterize_into, using a 1x1 box.
  ImageView<OutPixelT> one(1, 1);
  rasterize_into(one, x, y);
  return one(0, 0);
}

template <class OutPixelT, class SrcPixelT, class PyrPixelT>
void FastImageComposite<OutPixelT, SrcPixelT, PyrPixelT>::rasterize_into(ImageView<OutPixelT> const& dest, int32 x0,
                                                                        int32 y0) const {
  BBox2i box(x0, y0, dest.cols(), dest.rows());
  // The box starts at (x0, y0) in the shifted coordinates and has dest's size; draft mode chooses
  // the unblended path.
  ImageView<OutPixelT> patch = m_draft_mode ? draft_patch(box) : blend_patch(box);
  rasterize_region(patch, dest, 0, 0);
}

template class FastImageComposite<PixelRGBA<uint8>, PixelRGBA<uint8>, PixelRGBA<int16>>;

}  // namespace mosaic
}  // namespace vw
