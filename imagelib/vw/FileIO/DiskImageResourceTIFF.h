// TIFF reader and writer on libtiff.
//
// Reading streams by the file's own layout: striped files are decoded one
// scanline at a time, tiled files (and separate-plane files) one row of
// tiles (strips) at a time, which is kept for the following rows. Grey, grey
// +alpha, RGB and RGBA at 8 or 16 bits and 32-bit float read directly;
// anything else (palette, 1-bit, CMYK, YCbCr...) through libtiff's RGBA
// conversion, strip by strip or tile row by tile row. Unassociated alpha is
// premultiplied on reading, since the library's pixels are premultiplied.
//
// Writing takes full-width bands top-down and writes them as strips of about
// 64 KiB, uncompressed; alpha is tagged as associated. A file whose pixel
// data would pass 4 GiB is written as BigTIFF.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <vw/FileIO/DiskImageResource.h>

namespace vw {

class DiskImageResourceTIFF : public DiskImageResource {
public:
  // Reader.
  explicit DiskImageResourceTIFF(std::string const& filename);
  // Writer of a new file with the given size and layout (grey, grey+alpha,
  // RGB or RGBA; 8 or 16 bits or 32-bit float).
  DiskImageResourceTIFF(std::string const& filename, ImageFormat const& format);
  ~DiskImageResourceTIFF() override;

  std::string type() const override { return "tiff"; }
  void flush() override;
  Vector2i block_size() const override;

  bool is_tiled() const;
  bool is_bigtiff() const;
  // While writing: the temporary file that becomes the target at flush(), for
  // callers that watch the file's size as it grows.
  std::string const& temporary_filename() const;
  // While writing: gives the file up, however many rows are in; the
  // temporary file is removed and the target is left as it was.
  void discard();

  // Readers keep their file open only while fewer than this many are open
  // (64 unless set); an idle reader over the limit closes its file and
  // reopens it when read again. Bounds the file descriptors of a stitch that
  // reads hundreds of projected pictures at once.
  static void set_max_open_readers(std::size_t n);
  static std::size_t open_reader_count();

  static DiskImageResource* construct_open(std::string const& filename);
  static DiskImageResource* construct_create(std::string const& filename, ImageFormat const& format);

  struct State;  // libtiff state, defined in the .cpp (its reader pool needs it)

protected:
  void read_rows(uint8* buffer, int32 y, int32 count) const override;
  void write_rows(uint8 const* buffer, int32 y, int32 count) override;

private:
  void load_band(int32 y) const;
  void finish_rows(uint8* rows, int32 count) const;
  std::unique_ptr<State> m_state;
};

}  // namespace vw
