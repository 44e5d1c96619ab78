// Helpers of the file-format tests: a private temporary folder and small
// file utilities.
#pragma once

#include <gtest/gtest.h>

#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vw_test {

// A folder of the test's own, removed with everything in it at the end.
class TempDir {
public:
  // The template ends in six X's, which mkdtemp replaces in place, so the path is copied into a
  // writable, NUL-terminated buffer first; if the folder cannot be made the constructor throws, so
  // no TempDir exists without a folder.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vw-fileio-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
  }
  // Uses the error_code overload so that a failed recursive removal is ignored instead of throwing
  // out of a destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  // Only joins the folder and the name; nothing is created or checked on disk.
  std::string path(std::string const& name) const { return m_path + "/" + name; }
  std::string const& dir() const { return m_path; }
  // Names of the files in the folder.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    // Gives bare file names of the folder's direct entries, in the unspecified order of
    // directory_iterator; the abort test counts them to see that no temporary file was left
    // behind.
    for (auto const& e : std::filesystem::directory_iterator(m_path)) out.push_back(e.path().filename().string());
    return out;
  }

private:
  std::string m_path;
};

// Reads the whole file in binary mode; a file that cannot be opened yields an empty vector.
inline std::vector<unsigned char> read_bytes(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file and writes the bytes unchanged in binary mode.
inline void write_bytes(std::string const& path, std::vector<unsigned char> const& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Little-endian byte writer for hand-made TIFF and EXIF fixtures.
struct Bytes {
  std::vector<unsigned char> b;
  void u8(unsigned v) { b.push_back((unsigned char)v); }
  // Low byte first, so u16(42) appends 0x2A then 0x00, as the "II" byte order of the fixtures
  // requires.
  void u16(unsigned v) {
    u8(v & 0xff);
    u8((v >> 8) & 0xff);
  }
  // Two 16-bit halves, low half first; bits above 32 are dropped.
  void u32(unsigned long v) {
    u16(v & 0xffff);
    u16((v >> 16) & 0xffff);
  }
  void put16(std::size_t at, unsigned v) {
    b[at] = (unsigned char)(v & 0xff);
    b[at + 1] = (unsigned char)((v >> 8) & 0xff);
  }
  // Overwrites four bytes already written, in the same little-endian order, to patch an offset
  // once the position it points to is known; `at + 3` must lie inside `b`, since operator[] is
  // unchecked.
  void put32(std::size_t at, unsigned long v) {
    put16(at, v & 0xffff);
    put16(at + 2, (v >> 16) & 0xffff);
  }
  std::size_t size() const { return b.size(); }
};

// Fills a deterministic image. When P has alpha, alpha is (x*37 + y*11) % 256 and each colour is
// scaled by it, so colour never exceeds alpha. For RGBA uint8 at (1,0), alpha is 37, and red is
// 7/255 * 37/255 * 255, about 1.02, which rounds to 1.
template <class P>
vw::ImageView<P> pattern(int cols, int rows) {
  vw::ImageView<P> img(cols, rows);
  using T = vw::PixelChannelT<P>;
  // Values are worked out in 0..1 and then scaled to the channel's maximum, so one formula serves
  // every channel type.
  const double full = vw::ChannelRange<T>::max();
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      P p;
      const int n = vw::PixelNumChannels<P>::value;
      const bool alpha = vw::PixelHasAlpha<P>::value;
      const double a = alpha ? double((x * 37 + y * 11) % 256) / 255.0 : 1.0;
      for (int c = 0; c < n; ++c) {
        double v = double((x * 7 + y * 13 + c * 50) % 256) / 255.0;
        if (alpha && c == n - 1) v = a;
        else if (alpha) v *= a;  // premultiplied: colour <= alpha
        vw::channel(p, c) = vw::channel_cast_round<T>(v * full);
      }
      img(x, y) = p;
    }
  return img;
}

// The largest channel difference of two images is at most `tolerance`.
template <class P>
void expect_same(vw::ImageView<P> const& a, vw::ImageView<P> const& b, double tolerance, std::string const& what) {
  // An ASSERT failure leaves only this helper, so pixel comparison is skipped for mismatched
  // sizes.
  ASSERT_EQ(a.cols(), b.cols()) << what;
  ASSERT_EQ(a.rows(), b.rows()) << what;
  double worst = 0;
  for (int y = 0; y < a.rows(); ++y)
    for (int x = 0; x < a.cols(); ++x)
      for (int c = 0; c < vw::PixelNumChannels<P>::value; ++c)
        worst = std::max(worst, std::abs(double(vw::channel(a(x, y), c)) - double(vw::channel(b(x, y), c))));
  // With a tolerance of 0, every channel must match exactly.
  EXPECT_LE(worst, tolerance) << what;
}

}  // namespace vw_test
