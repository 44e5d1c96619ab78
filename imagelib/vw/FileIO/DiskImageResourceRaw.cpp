// Headerless raw reader and writer.
#include <vw/FileIO/DiskImageResourceRaw.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vw {

namespace internal {

// Loops because pread may return fewer bytes than asked. Each pass advances both the buffer
// pointer and the explicit offset, so the descriptor's own file position is never used or moved.
bool pread_fully(int fd, void* buf, std::size_t n, uint64 offset, std::string const& what) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off_t(offset));
    if (r < 0) {
      // A read interrupted by a signal is retried with the same pointer and offset.
      if (errno == EINTR) continue;
      vw_throw(IOErr, "Error reading " << what << ": " << std::strerror(errno));
    }
    // A zero return is end of file. The caller gets false, and the buffer keeps whatever bytes
    // were read before it.
    if (r == 0) return false;
    p += r;
    n -= std::size_t(r);
    offset += uint64(r);
  }
  return true;
}

// Same loop as pread_fully for partial writes, but it writes at the descriptor's current position,
// so successive calls append in call order.
void write_fully(int fd, const void* buf, std::size_t n, std::string const& what) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      vw_throw(IOErr, "Error writing " << what << ": " << std::strerror(errno));
    }
    p += r;
    n -= std::size_t(r);
  }
}

FileOutput::FileOutput(std::string const& target) : m_output(target) {
  // Opens the temporary path rather than the target. Without O_CREAT the call fails unless that
  // path already exists.
  m_fd = ::open(m_output.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (m_fd < 0) vw_throw(IOErr, "Failed to open " << target << " for writing: " << std::strerror(errno));
}

FileOutput::~FileOutput() {
  if (m_fd >= 0) ::close(m_fd);
}

void FileOutput::write(const void* data, std::size_t n) { write_fully(m_fd, data, n, m_output.target()); }

// Runs once. m_fd is cleared before close, so the destructor never closes it a second time even
// when close throws. The temporary is committed only after close succeeds.
void FileOutput::finish() {
  if (m_finished) return;
  m_finished = true;
  const int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0) vw_throw(IOErr, "Error writing " << m_output.target() << ": " << std::strerror(errno));
  m_output.commit();
}

}  // namespace internal

DiskImageResource* DiskImageResourceRaw::construct_open(std::string const& filename) {
  return new DiskImageResourceRaw(filename);
}
DiskImageResource* DiskImageResourceRaw::construct_create(std::string const& filename, ImageFormat const& format) {
  return new DiskImageResourceRaw(filename, format);
}

DiskImageResourceRaw::DiskImageResourceRaw(std::string const& filename) : DiskImageResource(filename) {
  m_fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) vw_throw(IOErr, "Failed to open " << filename << ": " << std::strerror(errno));
  struct stat st;
  // Directories and devices are rejected. The descriptor is closed here because a constructor that
  // throws does not run the destructor.
  if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(m_fd);
    m_fd = -1;
    vw_throw(IOErr, "Failed to open " << filename << ": not a regular file");
  }
  m_file_size = uint64(st.st_size);
  // A 0 x 0 placeholder until set_format gives the real size.
  m_format = ImageFormat(0, 0, 1, VW_PIXEL_RGB, VW_CHANNEL_UINT8);
}

DiskImageResourceRaw::DiskImageResourceRaw(std::string const& filename, ImageFormat const& format)
    : DiskImageResource(filename) {
  if (format.cols <= 0 || format.rows <= 0 || format.channels() == 0 || channel_size(format.channel_type) == 0)
    vw_throw(ArgumentErr, "Failed to open " << filename << " for writing: bad format " << format.cols << "x"
                                            << format.rows);
  m_format = format;
  m_format.planes = 1;
  m_output = std::make_unique<internal::FileOutput>(filename);
}

DiskImageResourceRaw::~DiskImageResourceRaw() {
  finish_quietly();
  if (m_fd >= 0) ::close(m_fd);
}

void DiskImageResourceRaw::set_format(ImageFormat const& format) {
  if (m_output) vw_throw(LogicErr, "set_format on the raw writer of " << m_filename);
  // The product is taken in 64 bits. For example, 100 x 50 RGB at 3 bytes per pixel needs exactly
  // 15000 bytes in the file.
  const uint64 need = uint64(format.cols) * uint64(format.rows) * uint64(format.pixel_bytes());
  if (format.cols < 0 || format.rows < 0 || format.pixel_bytes() == 0 || need != m_file_size)
    vw_throw(ArgumentErr, m_filename << " holds " << m_file_size << " bytes, not " << format.cols << "x"
                                     << format.rows << " pixels of " << format.pixel_bytes() << " bytes");
  m_format = format;
  m_format.planes = 1;
}

void DiskImageResourceRaw::read_rows(uint8* buffer, int32 y, int32 count) const {
  if (m_output) vw_throw(LogicErr, "Reading " << m_filename << ": file is open for writing");
  // Rows sit back to back from offset 0, so row y starts at y * row_bytes.
  const uint64 offset = uint64(y) * row_bytes();
  // All count rows are read with one call. A short file reports the row just past the requested
  // range.
  if (!internal::pread_fully(m_fd, buffer, row_bytes() * std::size_t(count), offset, m_filename))
    vw_throw(IOErr, "Error reading " << m_filename << ": the file ends before row " << (y + count));
}

// y is ignored: each call appends at the current write position, so rows must arrive in order.
void DiskImageResourceRaw::write_rows(uint8 const* buffer, int32, int32 count) {
  if (!m_output) vw_throw(LogicErr, "Writing " << m_filename << ": file is open for reading");
  m_output->write(buffer, row_bytes() * std::size_t(count));
}

void DiskImageResourceRaw::flush() {
  // Calls made before the last row is written do nothing. The file is finished only once all rows
  // are in.
  if (m_output && rows_written() == rows()) m_output->finish();
}

}  // namespace vw
