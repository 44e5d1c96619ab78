// EXIF values, date-times, tag queries, missing tags and the location of the
// embedded thumbnail, on JPEG files whose EXIF block this test writes itself.
#include <vw/Camera/Exif.h>
#include <vw/FileIO.h>
#include <vw/Image.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "fileio_test_util.h"

using namespace vw;
using vw::camera::ExifDateTime;
using vw::camera::ExifErr;
using vw::camera::ExifView;
using vw_test::Bytes;
using vw_test::TempDir;

namespace {

enum Type { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5 };

struct Tag {
  unsigned type;
  unsigned long count;
  std::vector<unsigned char> data;  // little-endian payload
};
using Ifd = std::map<unsigned, Tag>;  // sorted by tag number, as TIFF wants

Tag ascii(std::string const& s) {
  std::vector<unsigned char> d(s.begin(), s.end());
  d.push_back(0);
  return {ASCII, d.size(), d};
}
Tag shorts(unsigned v) {
  Bytes b;
  b.u16(v);
  return {SHORT, 1, b.b};
}
Tag longs(unsigned long v) {
  Bytes b;
  b.u32(v);
  return {LONG, 1, b.b};
}
Tag rational(unsigned long num, unsigned long den) {
  Bytes b;
  b.u32(num);
  b.u32(den);
  return {RATIONAL, 1, b.b};
}

// Writes an IFD at the end of `t` (offsets relative to the TIFF header at 0);
// values longer than 4 bytes follow it. Returns where the next-IFD link is.
std::size_t write_ifd(Bytes& t, Ifd const& ifd, std::map<unsigned, std::size_t>* value_at = nullptr) {
  const std::size_t start = t.size();
  std::size_t extra = start + 2 + 12 * ifd.size() + 4;
  t.u16(unsigned(ifd.size()));
  std::vector<Tag const*> later;
  for (auto const& [tag, v] : ifd) {
    t.u16(tag);
    t.u16(v.type);
    t.u32(v.count);
    if (value_at) (*value_at)[tag] = v.data.size() <= 4 ? t.size() : extra;
    if (v.data.size() <= 4) {
      std::vector<unsigned char> d = v.data;
      d.resize(4, 0);
      for (auto c : d) t.u8(c);
    } else {
      t.u32(extra);
      extra += v.data.size() + (v.data.size() % 2);
      later.push_back(&v);
    }
  }
  const std::size_t link = t.size();
  t.u32(0);
  for (Tag const* v : later) {
    for (auto c : v->data) t.u8(c);
    if (v->data.size() % 2) t.u8(0);
  }
  return link;
}

struct Fixture {
  std::string path;
  uint64 thumbnail_offset = 0;  // in the file
};

// A 64 x 48 JPEG with an EXIF block (IFD0, Exif IFD, and IFD1 with a
// 32 x 24 thumbnail when `thumbnail` is set).
Fixture make_jpeg_with_exif(TempDir const& dir, std::string const& name, Ifd ifd0, Ifd exif, bool thumbnail) {
  ImageView<PixelRGB<uint8>> main_img(64, 48), thumb(32, 24);
  fill(main_img, PixelRGB<uint8>(100, 150, 200));
  fill(thumb, PixelRGB<uint8>(30, 60, 90));
  write_image(dir.path(name + ".plain.jpg"), main_img);
  write_image(dir.path(name + ".thumb.jpg"), thumb);
  auto plain = vw_test::read_bytes(dir.path(name + ".plain.jpg"));
  auto thumb_bytes = vw_test::read_bytes(dir.path(name + ".thumb.jpg"));

  Bytes t;  // the TIFF structure inside APP1
  t.u8('I');
  t.u8('I');
  t.u16(42);
  t.u32(8);
  ifd0[0x8769] = longs(0);  // Exif IFD pointer, patched below
  std::map<unsigned, std::size_t> at;
  const std::size_t link0 = write_ifd(t, ifd0, &at);
  t.put32(at[0x8769], t.size());
  write_ifd(t, exif);
  std::size_t thumb_in_tiff = 0;
  if (thumbnail) {
    t.put32(link0, t.size());
    Ifd ifd1 = {{0x0103, shorts(6)}, {0x0201, longs(0)}, {0x0202, longs(thumb_bytes.size())}};
    std::map<unsigned, std::size_t> at1;
    write_ifd(t, ifd1, &at1);
    thumb_in_tiff = t.size();
    t.put32(at1[0x0201], thumb_in_tiff);
    for (auto c : thumb_bytes) t.u8(c);
  }
  Bytes f;
  f.u8(0xFF);
  f.u8(0xD8);
  f.u8(0xFF);
  f.u8(0xE1);
  const std::size_t len = 2 + 6 + t.size();
  f.u8((len >> 8) & 0xff);
  f.u8(len & 0xff);
  for (char c : std::string("Exif\0\0", 6)) f.u8((unsigned char)c);
  const std::size_t tiff_start = f.size();
  for (auto c : t.b) f.u8(c);
  for (std::size_t i = 2; i < plain.size(); ++i) f.u8(plain[i]);  // the rest of the JPEG after its SOI
  Fixture out{dir.path(name + ".jpg"), thumbnail ? tiff_start + thumb_in_tiff : 0};
  vw_test::write_bytes(out.path, f.b);
  return out;
}

Ifd full_ifd0() {
  return {{0x010F, ascii("Velmora Optics")}, {0x0110, ascii("VX-100")}, {0x0132, ascii("2010:03:08 10:00:00")}};
}
Ifd full_exif() {
  return {{0x829A, rational(1, 250)},                 // exposure time 0.004 s
          {0x829D, rational(28, 10)},                 // f/2.8
          {0x8827, shorts(100)},                      // ISO
          {0x9003, ascii("2010:03:07 09:05:03")},     // capture
          {0x9004, ascii("2010:03:07 09:05:04")},     // digitization
          {0xA002, longs(3888)},
          {0xA003, longs(2592)},
          {0xA402, shorts(2)},                        // exposure mode: auto bracketed
          {0xA403, shorts(1)},                        // white balance: fixed
          {0xA404, rational(5, 2)},                   // digital zoom 2.5
          {0xA405, shorts(35)}};                      // 35 mm equivalent focal length
}

}  // namespace

TEST(ExifView, ReadsTheValuesTheStitcherUses) {
  TempDir dir;
  Fixture f = make_jpeg_with_exif(dir, "full", full_ifd0(), full_exif(), true);
  ExifView exif(f.path);
  EXPECT_EQ(exif.get_make(), "Velmora Optics");
  EXPECT_EQ(exif.get_model(), "VX-100");
  EXPECT_DOUBLE_EQ(exif.get_f_number(), 2.8);
  EXPECT_DOUBLE_EQ(exif.get_exposure_time(), 0.004);
  EXPECT_DOUBLE_EQ(exif.get_iso(), 100);
  EXPECT_DOUBLE_EQ(exif.get_focal_length_35mm_equiv(), 35);
  EXPECT_EQ(exif.get_width(), 3888);
  EXPECT_EQ(exif.get_height(), 2592);
  ExifDateTime c = exif.get_capture_time();
  EXPECT_EQ(c.year, 2010);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 7);
  EXPECT_EQ(c.hour, 9);
  EXPECT_EQ(c.minute, 5);
  EXPECT_EQ(c.second, 3);
  EXPECT_EQ(exif.get_digitization_time().second, 4);
  EXPECT_EQ(exif.get_modification_time().day, 8);

  double zoom = 0;
  exif.query_by_tag(0xA404, zoom);
  EXPECT_DOUBLE_EQ(zoom, 2.5);
  int white_balance = -1, mode = -1;
  exif.query_by_tag(0xA403, white_balance);
  exif.query_by_tag(0xA402, mode);
  EXPECT_EQ(white_balance, 1);
  EXPECT_EQ(mode, 2);
}

TEST(ExifView, MissingTagsAndBlocksThrowExifErr) {
  TempDir dir;
  Ifd exif = full_exif();
  exif.erase(0x829D);  // no f-number
  exif.erase(0xA404);  // no digital zoom
  exif.erase(0x9003);  // no capture time
  Ifd ifd0 = full_ifd0();
  ifd0.erase(0x0110);  // no model
  Fixture f = make_jpeg_with_exif(dir, "partial", ifd0, exif, false);
  ExifView view(f.path);
  EXPECT_THROW(view.get_f_number(), ExifErr);
  EXPECT_THROW(view.get_model(), ExifErr);
  EXPECT_THROW(view.get_capture_time(), ExifErr);
  EXPECT_EQ(view.get_digitization_time().second, 4);  // the fallback the metadata takes
  double zoom = 0;
  try {
    view.query_by_tag(0xA404, zoom);
    FAIL() << "no exception";
  } catch (ExifErr const& e) {
    EXPECT_NE(std::string(e.what()).find("0xA404"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(view.has_tag(0xA404));
  EXPECT_TRUE(view.has_tag(0xA403));
  // The other values are still there.
  EXPECT_DOUBLE_EQ(view.get_iso(), 100);
  EXPECT_THROW(view.get_thumbnail_location(), ExifErr);

  // A JPEG without any EXIF block, a file that is no picture, no file.
  ImageView<PixelRGB<uint8>> img(8, 8);
  write_image(dir.path("plain.jpg"), img);
  EXPECT_THROW(ExifView(dir.path("plain.jpg")), ExifErr);
  vw_test::write_bytes(dir.path("text.jpg"), {'n', 'o', 'p', 'e'});
  EXPECT_THROW(ExifView(dir.path("text.jpg")), ExifErr);
  EXPECT_THROW(ExifView(dir.path("missing.jpg")), ExifErr);
}

TEST(ExifView, FallbacksFromApexValues) {
  TempDir dir;
  Ifd exif = full_exif();
  exif.erase(0x829D);
  exif.erase(0x829A);
  exif[0x9201] = rational(8, 1);  // shutter speed value 8: 1/256 s
  exif[0x9202] = rational(3, 1);  // aperture value 3: f/2^1.5
  Fixture f = make_jpeg_with_exif(dir, "apex", full_ifd0(), exif, false);
  ExifView view(f.path);
  EXPECT_NEAR(view.get_exposure_time(), 1.0 / 256, 1e-12);
  EXPECT_NEAR(view.get_f_number(), std::pow(2.0, 1.5), 1e-12);
}

TEST(ExifView, ThumbnailLocationDecodesTheEmbeddedJpeg) {
  TempDir dir;
  Fixture f = make_jpeg_with_exif(dir, "thumb", full_ifd0(), full_exif(), true);
  ExifView exif(f.path);
  EXPECT_EQ(exif.get_thumbnail_location(), f.thumbnail_offset);
  EXPECT_GT(exif.get_thumbnail_size(), 100u);
  DiskImageResourceJPEG thumb(f.path, 1, exif.get_thumbnail_location());
  EXPECT_EQ(thumb.cols(), 32);
  EXPECT_EQ(thumb.rows(), 24);
  ImageView<PixelRGB<uint8>> pixels;
  read_image(pixels, thumb);
  EXPECT_NEAR(pixels(10, 10).b(), 90, 3);
  // The picture itself is still the 64 x 48 image.
  EXPECT_EQ(DiskImageResource::open(f.path)->cols(), 64);
}

TEST(ExifView, PicturesReadOnSeveralThreadsAtOnce) {
  TempDir dir;
  std::vector<Fixture> files;
  for (int i = 0; i < 4; ++i)
    files.push_back(make_jpeg_with_exif(dir, "t" + std::to_string(i), full_ifd0(), full_exif(), true));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        Fixture const& f = files[std::size_t((t + k) % 4)];
        ExifView exif(f.path);
        DiskImageResourceJPEG thumb(f.path, 1, exif.get_thumbnail_location());
        ImageView<PixelRGB<uint8>> pixels;
        read_image(pixels, thumb);
        if (exif.get_iso() != 100 || pixels.cols() != 32) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
