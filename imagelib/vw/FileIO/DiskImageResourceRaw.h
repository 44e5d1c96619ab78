// Headerless raw images ("Photoshop RAW": interleaved 8-bit RGB rows, top
// to bottom, no header). The file carries no size: a reader opens with an
// unknown (0 x 0) size and the caller gives it with set_format(); writers
// are created with theirs. Rows are read in place (random access).
#pragma once

#include <memory>
#include <string>

#include <vw/FileIO/DiskImageResource.h>

namespace vw {

namespace internal {
// A new file written through a descriptor under a temporary name (see
// TemporaryOutput); `finish` closes it and moves it into place.
class FileOutput {
public:
  // Throws IOErr "Failed to open <target> for writing: <reason>".
  explicit FileOutput(std::string const& target);
  ~FileOutput();
  FileOutput(FileOutput const&) = delete;
  FileOutput& operator=(FileOutput const&) = delete;
  // Throws IOErr naming the target.
  void write(const void* data, std::size_t n);
  void finish();
  bool finished() const { return m_finished; }

private:
  TemporaryOutput m_output;
  int m_fd = -1;
  bool m_finished = false;
};
}  // namespace internal

class DiskImageResourceRaw : public DiskImageResource {
public:
  explicit DiskImageResourceRaw(std::string const& filename);
  DiskImageResourceRaw(std::string const& filename, ImageFormat const& format);
  ~DiskImageResourceRaw() override;

  std::string type() const override { return "raw"; }
  void flush() override;

  // Gives a reader its size and layout; the file must hold exactly that many
  // bytes (ArgumentErr otherwise).
  void set_format(ImageFormat const& format);

  static DiskImageResource* construct_open(std::string const& filename);
  static DiskImageResource* construct_create(std::string const& filename, ImageFormat const& format);

protected:
  void read_rows(uint8* buffer, int32 y, int32 count) const override;
  void write_rows(uint8 const* buffer, int32 y, int32 count) override;

private:
  int m_fd = -1;  // reading
  uint64 m_file_size = 0;
  std::unique_ptr<internal::FileOutput> m_output;
};

namespace internal {
// Reads exactly n bytes at offset; false at the end of the file. Throws
// IOErr naming `what` on a read error.
bool pread_fully(int fd, void* buf, std::size_t n, uint64 offset, std::string const& what);
// Writes all n bytes; throws IOErr naming `what` on failure.
void write_fully(int fd, const void* buf, std::size_t n, std::string const& what);
}  // namespace internal

}  // namespace vw
