// Pixel types of the image library: grey, grey+alpha, RGB and RGBA over any
// channel type, plus plain scalars as one-channel pixels.
//
// Colour with alpha is PREMULTIPLIED throughout the library (colour <= alpha):
// alpha is coverage, and every resampling treats the channels alike.
// Channel casts with rescaling map the full range of one channel type onto
// the other: 255 (uint8) <-> 1.0 (float) <-> 65535 (uint16) <-> 32767 (int16).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <type_traits>

namespace vw {

using int8 = std::int8_t;
using uint8 = std::uint8_t;
using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;
using float32 = float;
using float64 = double;

// ---------------------------------------------------------------------------
// Channel ranges and casts

// The value that stands for full intensity in a channel type.
template <class T>
struct ChannelRange {
  static constexpr double max() {
    if constexpr (std::is_floating_point_v<T>)
      return 1.0;
    else
      return double(std::numeric_limits<T>::max());
  }
};

// Converts a channel value, clamping integer results to their range and
// rounding to nearest (halves up). No rescaling.
template <class DestT, class SrcT>
inline DestT channel_cast_round(SrcT v) {
  if constexpr (std::is_floating_point_v<DestT> || std::is_same_v<DestT, SrcT>) {
    return DestT(v);
  } else if constexpr (std::is_floating_point_v<SrcT>) {
    double r = std::floor(double(v) + 0.5);
    double lo = double(std::numeric_limits<DestT>::min());
    double hi = double(std::numeric_limits<DestT>::max());
    if (!(r >= lo)) r = lo;  // also catches NaN
    if (r > hi) r = hi;
    return DestT(r);
  } else {
    using W = std::int64_t;
    W w = W(v);
    w = std::clamp<W>(w, W(std::numeric_limits<DestT>::min()), W(std::numeric_limits<DestT>::max()));
    return DestT(w);
  }
}

// Converts a channel value with rescaling: uint8 255 becomes float 1.0 and
// back (x 255, rounded, clamped); uint8 <-> uint16 scale by 257.
template <class DestT, class SrcT>
  requires std::is_arithmetic_v<SrcT>
inline DestT channel_cast_rescale(SrcT v) {
  if constexpr (std::is_same_v<DestT, SrcT>) {
    return v;
  } else if constexpr (std::is_same_v<SrcT, uint8> && std::is_floating_point_v<DestT>) {
    return DestT(v) / DestT(255);
  } else if constexpr (std::is_same_v<SrcT, uint8> && std::is_same_v<DestT, uint16>) {
    return uint16(v * 257);
  } else if constexpr (std::is_same_v<SrcT, uint16> && std::is_same_v<DestT, uint8>) {
    return uint8((unsigned(v) + 128) / 257);
  } else {
    double scaled = double(v) * (ChannelRange<DestT>::max() / ChannelRange<SrcT>::max());
    return channel_cast_round<DestT>(scaled);
  }
}

// ---------------------------------------------------------------------------
// Compound pixel types

namespace internal {
// Storage and element access shared by the compound pixels.
template <class T, int N>
struct PixelBase {
  T c[N];
  constexpr T& operator[](int i) { return c[i]; }
  constexpr const T& operator[](int i) const { return c[i]; }
};
}  // namespace internal

template <class T>
struct PixelGray : internal::PixelBase<T, 1> {
  using channel_type = T;
  static constexpr int channels = 1;
  constexpr PixelGray() : internal::PixelBase<T, 1>{{T()}} {}
  constexpr PixelGray(T v) : internal::PixelBase<T, 1>{{v}} {}
  template <class U>
  explicit constexpr PixelGray(PixelGray<U> const& o) : internal::PixelBase<T, 1>{{T(o.c[0])}} {}
  constexpr T& v() { return this->c[0]; }
  constexpr const T& v() const { return this->c[0]; }
  constexpr operator T() const { return this->c[0]; }
};

template <class T>
struct PixelGrayA : internal::PixelBase<T, 2> {
  using channel_type = T;
  static constexpr int channels = 2;
  constexpr PixelGrayA() : internal::PixelBase<T, 2>{{T(), T()}} {}
  constexpr PixelGrayA(T v, T a) : internal::PixelBase<T, 2>{{v, a}} {}
  constexpr T& v() { return this->c[0]; }
  constexpr const T& v() const { return this->c[0]; }
  constexpr T& a() { return this->c[1]; }
  constexpr const T& a() const { return this->c[1]; }
};

template <class T>
struct PixelRGB : internal::PixelBase<T, 3> {
  using channel_type = T;
  static constexpr int channels = 3;
  constexpr PixelRGB() : internal::PixelBase<T, 3>{{T(), T(), T()}} {}
  constexpr PixelRGB(T r, T g, T b) : internal::PixelBase<T, 3>{{r, g, b}} {}
  explicit constexpr PixelRGB(T v) : internal::PixelBase<T, 3>{{v, v, v}} {}
  constexpr T& r() { return this->c[0]; }
  constexpr T& g() { return this->c[1]; }
  constexpr T& b() { return this->c[2]; }
  constexpr const T& r() const { return this->c[0]; }
  constexpr const T& g() const { return this->c[1]; }
  constexpr const T& b() const { return this->c[2]; }
};

template <class T>
struct PixelRGBA : internal::PixelBase<T, 4> {
  using channel_type = T;
  static constexpr int channels = 4;
  constexpr PixelRGBA() : internal::PixelBase<T, 4>{{T(), T(), T(), T()}} {}
  constexpr PixelRGBA(T r, T g, T b, T a) : internal::PixelBase<T, 4>{{r, g, b, a}} {}
  constexpr T& r() { return this->c[0]; }
  constexpr T& g() { return this->c[1]; }
  constexpr T& b() { return this->c[2]; }
  constexpr T& a() { return this->c[3]; }
  constexpr const T& r() const { return this->c[0]; }
  constexpr const T& g() const { return this->c[1]; }
  constexpr const T& b() const { return this->c[2]; }
  constexpr const T& a() const { return this->c[3]; }
};

// A compound pixel type (not a plain scalar, not a view).
template <class P>
concept CompoundPixel = requires {
  typename P::channel_type;
  P::channels;
};
// Any pixel: a compound pixel or a plain arithmetic value.
template <class P>
concept AnyPixel = CompoundPixel<P> || std::is_arithmetic_v<P>;

// ---------------------------------------------------------------------------
// Traits: channel type, channel count, element access for pixels and scalars

template <class P>
struct PixelChannelType {
  using type = P;  // a scalar is its own channel
};
template <class T> struct PixelChannelType<PixelGray<T>> { using type = T; };
template <class T> struct PixelChannelType<PixelGrayA<T>> { using type = T; };
template <class T> struct PixelChannelType<PixelRGB<T>> { using type = T; };
template <class T> struct PixelChannelType<PixelRGBA<T>> { using type = T; };
template <class P>
using PixelChannelT = typename PixelChannelType<P>::type;

template <class P>
struct PixelNumChannels {
  static constexpr int value = 1;
};
template <class T> struct PixelNumChannels<PixelGray<T>> { static constexpr int value = 1; };
template <class T> struct PixelNumChannels<PixelGrayA<T>> { static constexpr int value = 2; };
template <class T> struct PixelNumChannels<PixelRGB<T>> { static constexpr int value = 3; };
template <class T> struct PixelNumChannels<PixelRGBA<T>> { static constexpr int value = 4; };

// Whether the pixel's last channel is a (premultiplied) alpha.
template <class P> struct PixelHasAlpha : std::false_type {};
template <class T> struct PixelHasAlpha<PixelGrayA<T>> : std::true_type {};
template <class T> struct PixelHasAlpha<PixelRGBA<T>> : std::true_type {};

// The same pixel shape over another channel type.
template <class P, class NewT>
struct CompoundChannelCast {
  using type = NewT;
};
template <class T, class NewT> struct CompoundChannelCast<PixelGray<T>, NewT> { using type = PixelGray<NewT>; };
template <class T, class NewT> struct CompoundChannelCast<PixelGrayA<T>, NewT> { using type = PixelGrayA<NewT>; };
template <class T, class NewT> struct CompoundChannelCast<PixelRGB<T>, NewT> { using type = PixelRGB<NewT>; };
template <class T, class NewT> struct CompoundChannelCast<PixelRGBA<T>, NewT> { using type = PixelRGBA<NewT>; };

template <class P>
constexpr PixelChannelT<P>& channel(P& p, int i) {
  if constexpr (std::is_arithmetic_v<P>) {
    (void)i;
    return p;
  } else {
    return p[i];
  }
}
template <class P>
constexpr const PixelChannelT<P>& channel(P const& p, int i) {
  if constexpr (std::is_arithmetic_v<P>) {
    (void)i;
    return p;
  } else {
    return p[i];
  }
}

// ---------------------------------------------------------------------------
// Casts between pixel types

// Same shape, new channel type, values converted without rescaling (rounded
// and clamped when the target is an integer type).
template <class NewT, AnyPixel P>
inline typename CompoundChannelCast<P, NewT>::type channel_cast(P const& p) {
  typename CompoundChannelCast<P, NewT>::type out;
  for (int i = 0; i < PixelNumChannels<P>::value; ++i)
    channel(out, i) = channel_cast_round<NewT>(channel(p, i));
  return out;
}

// Same shape, new channel type, values rescaled (uint8 255 <-> float 1.0).
template <class NewT, CompoundPixel P>
inline typename CompoundChannelCast<P, NewT>::type channel_cast_rescale(P const& p) {
  typename CompoundChannelCast<P, NewT>::type out;
  for (int i = 0; i < PixelNumChannels<P>::value; ++i)
    channel(out, i) = channel_cast_rescale<NewT>(channel(p, i));
  return out;
}

namespace internal {
// Grey value of an RGB triple: the unweighted mean of the three channels.
template <class T>
inline T rgb_to_gray(T r, T g, T b) {
  double m = (double(r) + double(g) + double(b)) / 3.0;
  return channel_cast_round<T>(m);
}
}  // namespace internal

// Converts between pixel shapes over one channel type: grey spreads to RGB,
// RGB becomes grey as the mean of its channels, an added alpha is full
// (opaque), a dropped alpha leaves the premultiplied colour (so transparent
// pixels become black).
template <class DestP, AnyPixel SrcP>
inline DestP pixel_cast(SrcP const& s) {
  using T = PixelChannelT<DestP>;
  static_assert(std::is_same_v<T, PixelChannelT<SrcP>>, "pixel_cast keeps the channel type");
  constexpr int sn = PixelNumChannels<SrcP>::value;
  constexpr int dn = PixelNumChannels<DestP>::value;
  constexpr bool salpha = PixelHasAlpha<SrcP>::value;
  constexpr bool dalpha = PixelHasAlpha<DestP>::value;
  constexpr int scol = salpha ? sn - 1 : sn;  // colour channels
  constexpr int dcol = dalpha ? dn - 1 : dn;
  DestP d{};
  if constexpr (scol == dcol) {
    for (int i = 0; i < dcol; ++i) channel(d, i) = channel(s, i);
  } else if constexpr (scol == 1) {
    for (int i = 0; i < dcol; ++i) channel(d, i) = channel(s, 0);
  } else if constexpr (dcol == 1) {
    channel(d, 0) = internal::rgb_to_gray(channel(s, 0), channel(s, 1), channel(s, 2));
  } else {
    static_assert(scol == dcol, "unsupported pixel conversion");
  }
  if constexpr (dalpha) {
    if constexpr (salpha)
      channel(d, dn - 1) = channel(s, sn - 1);
    else
      channel(d, dn - 1) = T(ChannelRange<T>::max());
  }
  return d;
}

// ---------------------------------------------------------------------------
// Comparison and text form

template <CompoundPixel P>
inline bool operator==(P const& a, P const& b) {
  for (int i = 0; i < PixelNumChannels<P>::value; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

namespace internal {
template <class T>
inline void print_channel(std::ostream& os, T v) {
  if constexpr (sizeof(T) == 1 && std::is_integral_v<T>)
    os << int(v);
  else
    os << v;
}
template <class P>
inline std::ostream& print_pixel(std::ostream& os, const char* name, P const& p) {
  os << name << "(";
  for (int i = 0; i < PixelNumChannels<P>::value; ++i) {
    if (i) os << ",";
    print_channel(os, p[i]);
  }
  return os << ")";
}
}  // namespace internal

template <class T>
std::ostream& operator<<(std::ostream& os, PixelGray<T> const& p) { return internal::print_pixel(os, "PixelGray", p); }
template <class T>
std::ostream& operator<<(std::ostream& os, PixelGrayA<T> const& p) { return internal::print_pixel(os, "PixelGrayA", p); }
template <class T>
std::ostream& operator<<(std::ostream& os, PixelRGB<T> const& p) { return internal::print_pixel(os, "PixelRGB", p); }
template <class T>
std::ostream& operator<<(std::ostream& os, PixelRGBA<T> const& p) { return internal::print_pixel(os, "PixelRGBA", p); }

}  // namespace vw
