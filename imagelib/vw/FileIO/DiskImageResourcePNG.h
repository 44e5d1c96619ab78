// PNG reader and writer on libpng.
//
// Reading decodes row by row (an interlaced file, whose passes cover the
// whole image, is decoded whole on its first read); palettes, low bit depths
// and transparency chunks are expanded, so files read as 8- or 16-bit grey,
// grey+alpha, RGB or RGBA. PNG stores straight alpha: colour is premultiplied
// on reading and divided back on writing, which round-trips every
// premultiplied 8-bit pixel exactly.
//
// Writing takes full-width bands top-down: grey, grey+alpha, RGB or RGBA at
// 8 or 16 bits (float and other types are written as 8-bit).
#pragma once

#include <memory>
#include <string>

#include <vw/FileIO/DiskImageResource.h>

namespace vw {

class DiskImageResourcePNG : public DiskImageResource {
public:
  explicit DiskImageResourcePNG(std::string const& filename);
  DiskImageResourcePNG(std::string const& filename, ImageFormat const& format);
  ~DiskImageResourcePNG() override;

  std::string type() const override { return "png"; }
  void flush() override;

  static DiskImageResource* construct_open(std::string const& filename);
  static DiskImageResource* construct_create(std::string const& filename, ImageFormat const& format);

protected:
  void read_rows(uint8* buffer, int32 y, int32 count) const override;
  void write_rows(uint8 const* buffer, int32 y, int32 count) override;

private:
  struct Decoder;
  struct Encoder;
  void open_decoder() const;
  mutable std::unique_ptr<Decoder> m_decoder;
  std::unique_ptr<Encoder> m_encoder;
};

}  // namespace vw
