// JPEG reader and writer on libjpeg-turbo.
//
// The reader decodes row by row, optionally at a reduced scale of 1/2, 1/4
// or 1/8 (the decoder's DCT scaling: output ceil(w / s) x ceil(h / s), output
// pixel i covering source pixels s*i .. s*i + s - 1, so the discarded pixels
// are never produced), and can start at a byte offset inside a file or read
// from memory (the thumbnail embedded in an EXIF block). Grey files read as
// grey, everything else as 8-bit RGB (CMYK is converted). A file that ends
// early or whose pixel data is corrupt (libjpeg's corrupt-data warnings)
// fails with a read error naming the file instead of a grey lower part;
// extraneous bytes between segments and odd metadata are only logged at
// level 10. A Huffman-coded header that declares more pixels than the file
// can encode (one bit per 8x8 block at the least) fails at open, before
// its decoder asks for memory. Rows above a
// band are skipped without the inverse DCT. A progressive file is the one
// exception to streaming: libjpeg keeps all its coefficients while decoding.
//
// The writer stores 8-bit grey (from grey or grey+alpha) or 8-bit RGB (from
// anything else; alpha is dropped, so premultiplied transparent pixels become
// black) at a quality of default_quality() unless told otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <vw/FileIO/DiskImageResource.h>

namespace vw {

class DiskImageResourceJPEG : public DiskImageResource {
public:
  // Reader: the JPEG stream starting at `byte_offset` of the file, decoded at
  // 1/subsample_factor (1, 2, 4 or 8; larger factors decode at 1/8).
  explicit DiskImageResourceJPEG(std::string const& filename, int subsample_factor = 1, uint64 byte_offset = 0);
  // Reader over JPEG bytes in memory; `name` names it in messages.
  DiskImageResourceJPEG(std::shared_ptr<const std::vector<uint8>> bytes, std::string const& name,
                        int subsample_factor = 1);
  // Writer of a new file with the given size.
  DiskImageResourceJPEG(std::string const& filename, ImageFormat const& format, int quality = default_quality());
  ~DiskImageResourceJPEG() override;

  std::string type() const override { return "jpeg"; }
  void flush() override;

  int subsample_factor() const { return m_factor; }
  // Size of the full-resolution image (before the reduced-scale decode).
  int32 full_cols() const { return m_full_cols; }
  int32 full_rows() const { return m_full_rows; }

  static int default_quality();
  static void set_default_quality(int quality);

  static DiskImageResource* construct_open(std::string const& filename);
  static DiskImageResource* construct_create(std::string const& filename, ImageFormat const& format);

protected:
  void read_rows(uint8* buffer, int32 y, int32 count) const override;
  void write_rows(uint8 const* buffer, int32 y, int32 count) override;

private:
  struct Decoder;
  struct Encoder;
  void open_decoder() const;

  int m_factor = 1;
  uint64 m_offset = 0;
  std::shared_ptr<const std::vector<uint8>> m_memory;
  int32 m_full_cols = 0, m_full_rows = 0;
  mutable std::unique_ptr<Decoder> m_decoder;
  std::unique_ptr<Encoder> m_encoder;
};

}  // namespace vw
