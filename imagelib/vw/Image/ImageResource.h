// Pixel formats described at run time, and the conversion between them.
//
// ImageFormat says what a file (or a buffer) holds: size, pixel layout and
// channel type. ImageBuffer points at pixels in memory with a format and byte
// strides; the file readers convert their native rows into whatever buffer
// the caller gives them with `convert`:
//  - layouts: grey spreads to RGB; RGB becomes grey as the unweighted mean of
//    its channels; an added alpha is opaque; a dropped alpha leaves the
//    premultiplied colour, and a transparent pixel becomes black even when
//    its colour was not premultiplied;
//  - channel types, with rescaling on (the default): uint8 255 = uint16 65535
//    = int16 32767 = float 1.0; integer results are rounded and clamped.
#pragma once

#include <cstddef>
#include <string>

#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

namespace vw {

enum PixelFormatEnum {
  VW_PIXEL_UNKNOWN = 0,
  VW_PIXEL_SCALAR,  // one plain channel
  VW_PIXEL_GRAY,
  VW_PIXEL_GRAYA,
  VW_PIXEL_RGB,
  VW_PIXEL_RGBA,
};

enum ChannelTypeEnum {
  VW_CHANNEL_UNKNOWN = 0,
  VW_CHANNEL_UINT8,
  VW_CHANNEL_INT16,
  VW_CHANNEL_UINT16,
  VW_CHANNEL_INT32,
  VW_CHANNEL_FLOAT32,
  VW_CHANNEL_FLOAT64,
};

int32 num_channels(PixelFormatEnum format);
int32 channel_size(ChannelTypeEnum type);
const char* pixel_format_name(PixelFormatEnum format);
const char* channel_type_name(ChannelTypeEnum type);

template <class T> struct ChannelTypeID { static constexpr ChannelTypeEnum value = VW_CHANNEL_UNKNOWN; };
template <> struct ChannelTypeID<uint8> { static constexpr ChannelTypeEnum value = VW_CHANNEL_UINT8; };
template <> struct ChannelTypeID<int16> { static constexpr ChannelTypeEnum value = VW_CHANNEL_INT16; };
template <> struct ChannelTypeID<uint16> { static constexpr ChannelTypeEnum value = VW_CHANNEL_UINT16; };
template <> struct ChannelTypeID<int32> { static constexpr ChannelTypeEnum value = VW_CHANNEL_INT32; };
template <> struct ChannelTypeID<float> { static constexpr ChannelTypeEnum value = VW_CHANNEL_FLOAT32; };
template <> struct ChannelTypeID<double> { static constexpr ChannelTypeEnum value = VW_CHANNEL_FLOAT64; };

template <class P> struct PixelFormatID { static constexpr PixelFormatEnum value = VW_PIXEL_SCALAR; };
template <class T> struct PixelFormatID<PixelGray<T>> { static constexpr PixelFormatEnum value = VW_PIXEL_GRAY; };
template <class T> struct PixelFormatID<PixelGrayA<T>> { static constexpr PixelFormatEnum value = VW_PIXEL_GRAYA; };
template <class T> struct PixelFormatID<PixelRGB<T>> { static constexpr PixelFormatEnum value = VW_PIXEL_RGB; };
template <class T> struct PixelFormatID<PixelRGBA<T>> { static constexpr PixelFormatEnum value = VW_PIXEL_RGBA; };

struct ImageFormat {
  int32 cols = 0;
  int32 rows = 0;
  int32 planes = 0;
  PixelFormatEnum pixel_format = VW_PIXEL_UNKNOWN;
  ChannelTypeEnum channel_type = VW_CHANNEL_UNKNOWN;

  ImageFormat() = default;
  ImageFormat(int32 c, int32 r, int32 p, PixelFormatEnum pf, ChannelTypeEnum ct)
      : cols(c), rows(r), planes(p), pixel_format(pf), channel_type(ct) {}

  int32 channels() const { return num_channels(pixel_format); }
  // Bytes of one pixel of one plane.
  int32 pixel_bytes() const { return channels() * channel_size(channel_type); }
  bool operator==(ImageFormat const&) const = default;
};

// The format of an image view's pixel type, at the given size.
template <class PixelT>
ImageFormat image_format_of(int32 cols, int32 rows, int32 planes = 1) {
  return ImageFormat(cols, rows, planes, PixelFormatID<PixelT>::value, ChannelTypeID<PixelChannelT<PixelT>>::value);
}

// Pixels in memory: a format and byte strides between neighbouring pixels,
// rows and planes.
struct ImageBuffer {
  void* data = nullptr;
  ImageFormat format;
  std::ptrdiff_t cstride = 0, rstride = 0, pstride = 0;

  ImageBuffer() = default;
  ImageBuffer(void* d, ImageFormat const& f, std::ptrdiff_t cs, std::ptrdiff_t rs, std::ptrdiff_t ps)
      : data(d), format(f), cstride(cs), rstride(rs), pstride(ps) {}
  // A packed buffer (pixels, then rows, then planes).
  ImageBuffer(void* d, ImageFormat const& f)
      : data(d), format(f), cstride(f.pixel_bytes()), rstride(std::ptrdiff_t(f.cols) * f.pixel_bytes()),
        pstride(std::ptrdiff_t(f.cols) * f.rows * f.pixel_bytes()) {}
  // The pixels of an ImageView.
  template <class PixelT>
  explicit ImageBuffer(ImageView<PixelT> const& view)
      : data(view.data()), format(image_format_of<PixelT>(view.cols(), view.rows(), view.planes())),
        cstride(sizeof(PixelT)), rstride(view.rstride() * std::ptrdiff_t(sizeof(PixelT))),
        pstride(view.pstride() * std::ptrdiff_t(sizeof(PixelT))) {}

  int32 cols() const { return format.cols; }
  int32 rows() const { return format.rows; }
  int32 planes() const { return format.planes; }
  void* pixel(int32 x, int32 y, int32 p = 0) const {
    return static_cast<char*>(data) + x * cstride + y * rstride + p * pstride;
  }
  // The sub-rectangle [x, x + cols) x [y, y + rows) of this buffer.
  ImageBuffer cropped(int32 x, int32 y, int32 cols, int32 rows) const {
    ImageBuffer b = *this;
    b.data = pixel(x, y);
    b.format.cols = cols;
    b.format.rows = rows;
    return b;
  }
};

// Converts src into dst (same cols, rows and planes) between any layouts and
// channel types; with `rescale` off channel values are converted without
// scaling (rounded and clamped).
void convert(ImageBuffer const& dst, ImageBuffer const& src, bool rescale = true);

}  // namespace vw
