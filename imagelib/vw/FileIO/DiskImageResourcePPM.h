// Binary PPM ("P6", RGB) and PGM ("P5", grey) reader and writer, the form the
// external convert program writes. Maximum values up to 255 read as 8-bit,
// larger ones as 16-bit (big-endian in the file); other maximum values are
// rescaled to the full range. Rows are read in place from the file (random
// access); a file shorter than its header promises fails at the first
// missing row.
#pragma once

#include <memory>
#include <string>

#include <vw/FileIO/DiskImageResource.h>
#include <vw/FileIO/DiskImageResourceRaw.h>

namespace vw {

class DiskImageResourcePPM : public DiskImageResource {
public:
  explicit DiskImageResourcePPM(std::string const& filename);
  // Writer: "P5" for grey formats, "P6" otherwise, 8 or 16 bits.
  DiskImageResourcePPM(std::string const& filename, ImageFormat const& format);
  ~DiskImageResourcePPM() override;

  std::string type() const override { return "ppm"; }
  void flush() override;
  int max_value() const { return m_maxval; }

  static DiskImageResource* construct_open(std::string const& filename);
  static DiskImageResource* construct_create(std::string const& filename, ImageFormat const& format);

protected:
  void read_rows(uint8* buffer, int32 y, int32 count) const override;
  void write_rows(uint8 const* buffer, int32 y, int32 count) override;

private:
  int m_fd = -1;  // reading
  int m_maxval = 255;
  uint64 m_data_offset = 0;
  std::unique_ptr<internal::FileOutput> m_output;
};

}  // namespace vw
