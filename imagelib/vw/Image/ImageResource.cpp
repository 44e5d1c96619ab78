// Run-time pixel format conversion (see ImageResource.h for the rules).
#include <vw/Image/ImageResource.h>

#include <cstring>

namespace vw {

// Gives 0 for any format it does not know; convert() treats a count of 0 as an unknown format and
// throws before any per-channel work.
int32 num_channels(PixelFormatEnum format) {
  switch (format) {
    case VW_PIXEL_SCALAR:
    case VW_PIXEL_GRAY: return 1;
    case VW_PIXEL_GRAYA: return 2;
    case VW_PIXEL_RGB: return 3;
    case VW_PIXEL_RGBA: return 4;
    default: return 0;
  }
}

// Bytes of one channel of the type, e.g. 2 for INT16 or UINT16 and 8 for FLOAT64; an unknown type
// gives 0.
int32 channel_size(ChannelTypeEnum type) {
  switch (type) {
    case VW_CHANNEL_UINT8: return 1;
    case VW_CHANNEL_INT16:
    case VW_CHANNEL_UINT16: return 2;
    case VW_CHANNEL_INT32:
    case VW_CHANNEL_FLOAT32: return 4;
    case VW_CHANNEL_FLOAT64: return 8;
    default: return 0;
  }
}

// Text for messages and logs; any value outside the five formats reads as "UNKNOWN".
const char* pixel_format_name(PixelFormatEnum format) {
  switch (format) {
    case VW_PIXEL_SCALAR: return "SCALAR";
    case VW_PIXEL_GRAY: return "GRAY";
    case VW_PIXEL_GRAYA: return "GRAYA";
    case VW_PIXEL_RGB: return "RGB";
    case VW_PIXEL_RGBA: return "RGBA";
    default: return "UNKNOWN";
  }
}

const char* channel_type_name(ChannelTypeEnum type) {
  switch (type) {
    case VW_CHANNEL_UINT8: return "UINT8";
    case VW_CHANNEL_INT16: return "INT16";
    case VW_CHANNEL_UINT16: return "UINT16";
    case VW_CHANNEL_INT32: return "INT32";
    case VW_CHANNEL_FLOAT32: return "FLOAT32";
    case VW_CHANNEL_FLOAT64: return "FLOAT64";
    default: return "UNKNOWN";
  }
}

namespace {

// Where each destination channel comes from: a source channel, full
// intensity (an added alpha) or the mean of R, G and B. When alpha is dropped
// its source channel is kept in `dropped_alpha`: a transparent pixel then
// becomes black, whatever colour it carried.
enum : int { FROM_FULL = -1, FROM_MEAN = -2 };

// from[c] holds a source channel index, FROM_FULL or FROM_MEAN for each destination channel c;
// dropped_alpha stays -1 unless the source has alpha and the destination has none.
struct ChannelMap {
  int from[4] = {0, 0, 0, 0};
  int dropped_alpha = -1;
};

// Colour channels are counted without alpha. For RGBA to GRAY, sn=4 and dn=1, so scol=3 and
// dcol=1, which gives from[0]=FROM_MEAN and dropped_alpha=3. For GRAY to RGBA, scol=1 and dcol=3,
// which gives from[0..2]=0 and from[3]=FROM_FULL.
ChannelMap channel_map(PixelFormatEnum src, PixelFormatEnum dst) {
  ChannelMap map;
  const int sn = num_channels(src), dn = num_channels(dst);
  const bool salpha = src == VW_PIXEL_GRAYA || src == VW_PIXEL_RGBA;
  const bool dalpha = dst == VW_PIXEL_GRAYA || dst == VW_PIXEL_RGBA;
  const int scol = salpha ? sn - 1 : sn, dcol = dalpha ? dn - 1 : dn;
  for (int c = 0; c < dcol; ++c) {
    if (scol == dcol)
      map.from[c] = c;
    else if (scol == 1)
      map.from[c] = 0;
    else
      map.from[c] = FROM_MEAN;  // RGB to grey
  }
  // The destination's last channel is its alpha. It takes the source alpha when there is one,
  // otherwise full intensity.
  if (dalpha) map.from[dn - 1] = salpha ? sn - 1 : FROM_FULL;
  // Set only when alpha is lost, so that the converters can blacken transparent pixels.
  if (salpha && !dalpha) map.dropped_alpha = sn - 1;
  return map;
}

// Destination channel c of one pixel, in the source's channel type.
template <class T>
inline T mapped(ChannelMap const& map, const T (&s)[4], int c, T full) {
  // Works in the source's channel type, so the grey value is formed before any cast to the
  // destination type.
  const int from = map.from[c];
  if (from >= 0) return s[from];
  if (from == FROM_FULL) return full;
  return internal::rgb_to_gray(s[0], s[1], s[2]);
}

// The general path, used when the channel types differ. Each pixel is copied into a zeroed 4-slot
// array, mapped in S and then cast to D, either with rescaling or with rounding.
template <class S, class D>
void convert_typed(ImageBuffer const& dst, ImageBuffer const& src, bool rescale) {
  const ChannelMap map = channel_map(src.format.pixel_format, dst.format.pixel_format);
  const int dn = dst.format.channels();
  // The added alpha is the source type's maximum, so it goes through the same cast to D as the
  // colour channels.
  const S full = S(ChannelRange<S>::max());
  for (int32 p = 0; p < src.planes(); ++p)
    for (int32 y = 0; y < src.rows(); ++y) {
      const char* sp = static_cast<const char*>(src.pixel(0, y, p));
      char* dp = static_cast<char*>(dst.pixel(0, y, p));
      // Both pointers advance by cstride bytes, so buffers whose pixels are padded or strided are
      // walked correctly.
      for (int32 x = 0; x < src.cols(); ++x, sp += src.cstride, dp += dst.cstride) {
        S s[4] = {};
        std::memcpy(s, sp, sizeof(S) * std::size_t(src.format.channels()));
        D d[4];
        // The test uses the raw source alpha: any value of exactly zero makes every destination
        // channel zero.
        const bool black = map.dropped_alpha >= 0 && s[map.dropped_alpha] == S(0);
        for (int c = 0; c < dn; ++c) {
          const S v = black ? S(0) : mapped(map, s, c, full);
          d[c] = rescale ? channel_cast_rescale<D>(v) : channel_cast_round<D>(v);
        }
        std::memcpy(dp, d, sizeof(D) * std::size_t(dn));
      }
    }
}

// Same channel type: only the layout changes, with the channel counts known
// at compile time (the common case of 8-bit RGB read as RGBA).
template <class T, int SN, int DN>
void convert_layout(ImageBuffer const& dst, ImageBuffer const& src, ChannelMap const& map) {
  const T full = T(ChannelRange<T>::max());
  for (int32 p = 0; p < src.planes(); ++p)
    for (int32 y = 0; y < src.rows(); ++y) {
      const char* sp = static_cast<const char*>(src.pixel(0, y, p));
      char* dp = static_cast<char*>(dst.pixel(0, y, p));
      for (int32 x = 0; x < src.cols(); ++x, sp += src.cstride, dp += dst.cstride) {
        T s[4] = {};
        T d[DN];
        std::memcpy(s, sp, sizeof(T) * SN);
        if (map.dropped_alpha >= 0 && s[map.dropped_alpha] == T(0))
          for (int c = 0; c < DN; ++c) d[c] = T(0);
        else
          for (int c = 0; c < DN; ++c) d[c] = mapped(map, s, c, full);
        // sizeof d is DN * sizeof(T), so exactly one destination pixel is written.
        std::memcpy(dp, d, sizeof d);
      }
    }
}

// Turns the run-time destination channel count into the DN template argument; a count of 4 takes
// the default branch.
template <class T, int SN>
void convert_layout_to(ImageBuffer const& dst, ImageBuffer const& src, ChannelMap const& map) {
  switch (dst.format.channels()) {
    case 1: return convert_layout<T, SN, 1>(dst, src, map);
    case 2: return convert_layout<T, SN, 2>(dst, src, map);
    case 3: return convert_layout<T, SN, 3>(dst, src, map);
    default: return convert_layout<T, SN, 4>(dst, src, map);
  }
}

// The two 8-bit conversions on the hot paths, as loops the compiler can
// vectorise: RGB read as RGBA (every picture read for projection) and RGBA
// written as RGB (every JPEG tile; a transparent pixel becomes black).
bool convert_rgb8_rgba8(ImageBuffer const& dst, ImageBuffer const& src) {
  const PixelFormatEnum sf = src.format.pixel_format, df = dst.format.pixel_format;
  const bool expand = sf == VW_PIXEL_RGB && df == VW_PIXEL_RGBA;
  const bool drop = sf == VW_PIXEL_RGBA && df == VW_PIXEL_RGB;
  if (!(expand || drop) || src.format.channel_type != VW_CHANNEL_UINT8 ||
      src.cstride != src.format.pixel_bytes() || dst.cstride != dst.format.pixel_bytes())
    return false;
  for (int32 p = 0; p < src.planes(); ++p)
    for (int32 y = 0; y < src.rows(); ++y) {
      const uint8* __restrict in = static_cast<const uint8*>(src.pixel(0, y, p));
      uint8* __restrict out = static_cast<uint8*>(dst.pixel(0, y, p));
      if (expand) {
        for (int32 x = 0; x < src.cols(); ++x) {
          out[4 * x + 0] = in[3 * x + 0];
          out[4 * x + 1] = in[3 * x + 1];
          out[4 * x + 2] = in[3 * x + 2];
          // The added alpha is 255, the uint8 maximum, matching FROM_FULL on the general path.
          out[4 * x + 3] = 255;
        }
      } else {
        for (int32 x = 0; x < src.cols(); ++x) {
          // The mask is 0xff for any nonzero alpha and 0 otherwise, so the AND blackens
          // transparent pixels without a branch. For example, (200, 10, 30, 0) becomes (0, 0, 0).
          const uint8 keep = in[4 * x + 3] ? 0xff : 0;
          out[3 * x + 0] = in[4 * x + 0] & keep;
          out[3 * x + 1] = in[4 * x + 1] & keep;
          out[3 * x + 2] = in[4 * x + 2] & keep;
        }
      }
    }
  return true;
}

// Only uint8 tries the fast loops; other types go straight to the layout converters.
template <class T>
void convert_same_type(ImageBuffer const& dst, ImageBuffer const& src) {
  if constexpr (std::is_same_v<T, uint8>)
    if (convert_rgb8_rgba8(dst, src)) return;
  // Switches on the source channel count to fix SN; the nested switch in convert_layout_to then
  // fixes DN.
  const ChannelMap map = channel_map(src.format.pixel_format, dst.format.pixel_format);
  switch (src.format.channels()) {
    case 1: return convert_layout_to<T, 1>(dst, src, map);
    case 2: return convert_layout_to<T, 2>(dst, src, map);
    case 3: return convert_layout_to<T, 3>(dst, src, map);
    default: return convert_layout_to<T, 4>(dst, src, map);
  }
}

// The source type S is already fixed, so only the destination type is dispatched here; an unknown
// destination type throws.
template <class S>
void convert_from(ImageBuffer const& dst, ImageBuffer const& src, bool rescale) {
  switch (dst.format.channel_type) {
    case VW_CHANNEL_UINT8: return convert_typed<S, uint8>(dst, src, rescale);
    case VW_CHANNEL_INT16: return convert_typed<S, int16>(dst, src, rescale);
    case VW_CHANNEL_UINT16: return convert_typed<S, uint16>(dst, src, rescale);
    case VW_CHANNEL_INT32: return convert_typed<S, int32>(dst, src, rescale);
    case VW_CHANNEL_FLOAT32: return convert_typed<S, float>(dst, src, rescale);
    case VW_CHANNEL_FLOAT64: return convert_typed<S, double>(dst, src, rescale);
    default: vw_throw(ArgumentErr, "convert: unknown destination channel type");
  }
}

}  // namespace

// Converts src into dst pixel by pixel. Both must have the same columns, rows and planes, but
// their formats, channel types and strides may differ. rescale only matters when the channel types
// differ.
void convert(ImageBuffer const& dst, ImageBuffer const& src, bool rescale) {
  if (dst.cols() != src.cols() || dst.rows() != src.rows() || dst.planes() != src.planes())
    vw_throw(ArgumentErr, "convert: buffer sizes differ (" << src.cols() << "x" << src.rows() << "x" << src.planes()
                                                          << " into " << dst.cols() << "x" << dst.rows() << "x"
                                                          << dst.planes() << ")");
  // Checked first, so that the channel counts used by every later path are in 1..4.
  if (num_channels(src.format.pixel_format) == 0 || num_channels(dst.format.pixel_format) == 0)
    vw_throw(ArgumentErr, "convert: unknown pixel format");
  // Same layout: copy rows.
  if (src.format.pixel_format == dst.format.pixel_format && src.format.channel_type == dst.format.channel_type &&
      src.cstride == src.format.pixel_bytes() && dst.cstride == dst.format.pixel_bytes()) {
    // Needs packed pixels on both sides. For 1000 uint8 RGB pixels, n = 1000 * 3 = 3000 bytes per
    // row. memmove also copes with overlapping buffers.
    const std::size_t n = std::size_t(src.cols()) * std::size_t(src.format.pixel_bytes());
    for (int32 p = 0; p < src.planes(); ++p)
      for (int32 y = 0; y < src.rows(); ++y) std::memmove(dst.pixel(0, y, p), src.pixel(0, y, p), n);
    return;
  }
  // Same channel type with a different layout: only UINT8, UINT16 and FLOAT32 have layout-only
  // converters. INT16, INT32 and FLOAT64 fall through to convert_from with S equal to D.
  if (src.format.channel_type == dst.format.channel_type) {
    switch (src.format.channel_type) {
      case VW_CHANNEL_UINT8: return convert_same_type<uint8>(dst, src);
      case VW_CHANNEL_UINT16: return convert_same_type<uint16>(dst, src);
      case VW_CHANNEL_FLOAT32: return convert_same_type<float>(dst, src);
      default: break;
    }
  }
  // Dispatches on the source type; convert_from then dispatches on the destination type, so each
  // pair of channel types gets its own instantiation of convert_typed.
  switch (src.format.channel_type) {
    case VW_CHANNEL_UINT8: return convert_from<uint8>(dst, src, rescale);
    case VW_CHANNEL_INT16: return convert_from<int16>(dst, src, rescale);
    case VW_CHANNEL_UINT16: return convert_from<uint16>(dst, src, rescale);
    case VW_CHANNEL_INT32: return convert_from<int32>(dst, src, rescale);
    case VW_CHANNEL_FLOAT32: return convert_from<float>(dst, src, rescale);
    case VW_CHANNEL_FLOAT64: return convert_from<double>(dst, src, rescale);
    default: vw_throw(ArgumentErr, "convert: unknown source channel type");
  }
}

}  // namespace vw
