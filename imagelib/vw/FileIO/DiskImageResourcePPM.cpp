// Binary PPM/PGM reader and writer.
#include <vw/FileIO/DiskImageResourcePPM.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vw/FileIO/DiskImageResourceRaw.h>

namespace vw {

namespace {

// Header tokens: decimal numbers separated by white space, "#" comments to
// the end of the line.
class HeaderParser {
public:
  // Reads through the descriptor with pread from offset 0, leaving its file position alone; the
  // name is held by reference and must outlive the parser.
  HeaderParser(int fd, std::string const& name) : m_fd(fd), m_name(name) {}
  // Returns the next byte, or -1 at end of file or on a read error, refilling 256 bytes at a time.
  int next() {
    if (m_pos >= m_len) {
      ssize_t r = ::pread(m_fd, m_buf, sizeof m_buf, off_t(m_base + m_len));
      if (r <= 0) return -1;
      // m_base is the file offset of the buffer's first byte.
      m_base += m_len;
      m_len = std::size_t(r);
      m_pos = 0;
    }
    return static_cast<unsigned char>(m_buf[m_pos++]);
  }
  long number() {
    int c = next();
    for (;;) {
      while (c >= 0 && std::isspace(c)) c = next();
      // A comment runs to its newline, then white space is skipped again, so comments and spacing
      // may alternate.
      if (c == '#') {
        while (c >= 0 && c != '\n') c = next();
        continue;
      }
      break;
    }
    if (c < '0' || c > '9') vw_throw(IOErr, "Failed to open " << m_name << ": damaged PPM header");
    long v = 0;
    while (c >= '0' && c <= '9') {
      v = v * 10 + (c - '0');
      // Values over 2^31 - 1 are rejected as digits arrive, so v cannot overflow.
      if (v > 0x7fffffffL) vw_throw(IOErr, "Failed to open " << m_name << ": damaged PPM header");
      c = next();
    }
    m_last = c;  // the single white space after the number
    return v;
  }
  int last() const { return m_last; }
  // After the last number this is where pixel data begins, e.g. 15 for "P6\n640 480\n255\n".
  uint64 offset() const { return m_base + m_pos; }

private:
  int m_fd;
  std::string const& m_name;
  char m_buf[256];
  std::size_t m_pos = 0, m_len = 0;
  uint64 m_base = 0;
  int m_last = -1;
};

}  // namespace

DiskImageResource* DiskImageResourcePPM::construct_open(std::string const& filename) {
  return new DiskImageResourcePPM(filename);
}
DiskImageResource* DiskImageResourcePPM::construct_create(std::string const& filename, ImageFormat const& format) {
  return new DiskImageResourcePPM(filename, format);
}

DiskImageResourcePPM::DiskImageResourcePPM(std::string const& filename) : DiskImageResource(filename) {
  m_fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) vw_throw(IOErr, "Failed to open " << filename << ": " << std::strerror(errno));
  // A throwing constructor runs no destructor, so the catch closes the descriptor itself.
  try {
    char magic[2];
    if (!internal::pread_fully(m_fd, magic, 2, 0, filename) || magic[0] != 'P' || (magic[1] != '6' && magic[1] != '5'))
      vw_throw(IOErr, "Failed to open " << filename << ": not a binary PPM or PGM file");
    HeaderParser hp(m_fd, filename);
    // The parser starts at offset 0; these two calls step over the magic already checked.
    hp.next();
    hp.next();
    const long w = hp.number(), h = hp.number(), maxval = hp.number();
    // The last number must end in one white-space byte before the data; end of file gives -1 and
    // fails.
    if (!std::isspace(hp.last())) vw_throw(IOErr, "Failed to open " << filename << ": damaged PPM header");
    if (w <= 0 || h <= 0 || maxval <= 0 || maxval > 65535)
      vw_throw(IOErr, "Failed to open " << filename << ": bad PPM size or maximum value");
    m_maxval = int(maxval);
    m_data_offset = hp.offset();
    m_format = ImageFormat(int32(w), int32(h), 1, magic[1] == '6' ? VW_PIXEL_RGB : VW_PIXEL_GRAY,
                           maxval > 255 ? VW_CHANNEL_UINT16 : VW_CHANNEL_UINT8);
  } catch (...) {
    ::close(m_fd);
    m_fd = -1;
    throw;
  }
}

DiskImageResourcePPM::DiskImageResourcePPM(std::string const& filename, ImageFormat const& format)
    : DiskImageResource(filename) {
  if (format.cols <= 0 || format.rows <= 0)
    vw_throw(ArgumentErr, "Failed to open " << filename << " for writing: bad size " << format.cols << "x"
                                            << format.rows);
  // Grey and grey+alpha become P5, everything else P6; 16-bit only for UINT16 input.
  const bool gray = format.channels() <= 2;
  const bool wide = format.channel_type == VW_CHANNEL_UINT16;
  m_format = ImageFormat(format.cols, format.rows, 1, gray ? VW_PIXEL_GRAY : VW_PIXEL_RGB,
                         wide ? VW_CHANNEL_UINT16 : VW_CHANNEL_UINT8);
  m_maxval = wide ? 65535 : 255;
  m_output = std::make_unique<internal::FileOutput>(filename);
  char header[64];
  int n = std::snprintf(header, sizeof header, "P%c\n%d %d\n%d\n", gray ? '5' : '6', format.cols, format.rows,
                        m_maxval);
  m_output->write(header, std::size_t(n));
}

DiskImageResourcePPM::~DiskImageResourcePPM() {
  finish_quietly();
  if (m_fd >= 0) ::close(m_fd);
}

void DiskImageResourcePPM::read_rows(uint8* buffer, int32 y, int32 count) const {
  if (m_output) vw_throw(LogicErr, "Reading " << m_filename << ": file is open for writing");
  const std::size_t n = row_bytes() * std::size_t(count);
  // Rows are fixed-size, so row y starts at the data offset plus y * row_bytes.
  if (!internal::pread_fully(m_fd, buffer, n, m_data_offset + uint64(y) * row_bytes(), m_filename))
    vw_throw(IOErr, "Error reading " << m_filename << ": the file ends before row " << (y + count));
  if (channel_type() == VW_CHANNEL_UINT16) {
    uint16* p = reinterpret_cast<uint16*>(buffer);
    for (std::size_t i = 0; i < n / 2; ++i) {
      // The two bytes of each sample are swapped unconditionally.
      uint16 v = uint16((p[i] >> 8) | (p[i] << 8));  // big-endian in the file
      // Samples are clamped to maxval, then rescaled to full range with rounding: with maxval
      // 1023, 1023 gives 65535, and 65535 * 65535 still fits in uint32.
      p[i] = m_maxval == 65535 ? v : uint16((uint32(std::min<int>(v, m_maxval)) * 65535u + m_maxval / 2) / m_maxval);
    }
  } else if (m_maxval != 255) {
    // Example: maxval 15, value 7 gives (1785 + 7) / 15 = 119.
    for (std::size_t i = 0; i < n; ++i)
      buffer[i] = uint8((uint32(std::min<int>(buffer[i], m_maxval)) * 255u + m_maxval / 2) / m_maxval);
  }
}

void DiskImageResourcePPM::write_rows(uint8 const* buffer, int32, int32 count) {
  if (!m_output) vw_throw(LogicErr, "Writing " << m_filename << ": file is open for reading");
  const std::size_t n = row_bytes() * std::size_t(count);
  if (channel_type() == VW_CHANNEL_UINT16) {
    // The caller's buffer is const, so the bytes are swapped in a copy.
    std::vector<uint8> swapped(buffer, buffer + n);
    for (std::size_t i = 0; i + 1 < n; i += 2) std::swap(swapped[i], swapped[i + 1]);
    m_output->write(swapped.data(), n);
  } else {
    m_output->write(buffer, n);
  }
}

void DiskImageResourcePPM::flush() {
  // finish runs only once every row is written.
  if (m_output && rows_written() == rows()) m_output->finish();
}

}  // namespace vw
