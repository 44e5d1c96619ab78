// JPEG: round trips, reduced-scale decoding and its pixel phase, decoding
// from a byte offset and from memory, truncated files.
#include <vw/FileIO.h>
#include <vw/Image.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fileio_test_util.h"

using namespace vw;
using vw_test::TempDir;
using vw_test::expect_same;
using vw_test::pattern;

TEST(JpegReader, RoundTripsWithinCompressionError) {
  TempDir dir;
  ImageView<PixelRGB<uint8>> img(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) img(x, y) = PixelRGB<uint8>(uint8(x * 4), uint8(y * 5), 128);
  write_image(dir.path("a.jpg"), img);
  ImageView<PixelRGB<uint8>> back;
  read_image(back, dir.path("a.jpg"));
  expect_same(img, back, 12, "rgb jpeg");

  // Grey stays one channel; RGBA loses alpha, transparent pixels turn black.
  ImageView<PixelRGBA<uint8>> rgba(16, 16);
  fill(rgba, PixelRGBA<uint8>(200, 200, 200, 255));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 8; ++x) rgba(x, y) = PixelRGBA<uint8>(0, 0, 0, 0);
  write_image(dir.path("b.JPG"), rgba);
  auto r = DiskImageResource::open(dir.path("b.JPG"));
  EXPECT_EQ(r->pixel_format(), VW_PIXEL_RGB);
  ImageView<PixelRGBA<uint8>> b;
  read_image(b, *r);
  EXPECT_LE(b(2, 8).r(), 3);
  EXPECT_EQ(b(2, 8).a(), 255);
  EXPECT_NEAR(b(13, 8).g(), 200, 3);

  ImageView<PixelGray<uint8>> gray(8, 8);
  fill(gray, PixelGray<uint8>(77));
  write_image(dir.path("g.jpeg"), gray);
  EXPECT_EQ(DiskImageResource::open(dir.path("g.jpeg"))->pixel_format(), VW_PIXEL_GRAY);
}

TEST(JpegReader, TruncatedJpegFailsToRead) {
  TempDir dir;
  auto img = pattern<PixelRGB<uint8>>(200, 150);
  write_image(dir.path("whole.jpg"), img);
  auto bytes = vw_test::read_bytes(dir.path("whole.jpg"));
  bytes.resize(bytes.size() / 2);
  vw_test::write_bytes(dir.path("cut.jpg"), bytes);
  auto r = DiskImageResource::open(dir.path("cut.jpg"));  // the header is intact
  EXPECT_EQ(r->cols(), 200);
  ImageView<PixelRGB<uint8>> out;
  try {
    read_image(out, *r);
    FAIL() << "no exception";
  } catch (IOErr const& e) {
    EXPECT_NE(std::string(e.what()).find("Error reading"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("cut.jpg"), std::string::npos) << e.what();
  }
  // Cut inside the header: the open itself fails.
  bytes.resize(20);
  vw_test::write_bytes(dir.path("stub.jpg"), bytes);
  EXPECT_THROW(DiskImageResource::open(dir.path("stub.jpg")), IOErr);
}

TEST(JpegReader, ReducedScaleDecodeSizeAndPixelPhase) {
  TempDir dir;
  // Columns ramp by 4 per pixel, rows are constant: the value of a reduced
  // pixel tells which source pixels it covers.
  const int W = 203, H = 61;
  ImageView<PixelGray<uint8>> img(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) img(x, y) = uint8(std::min(255, 20 + 1 * x));
  DiskImageResourceJPEG writer(dir.path("r.jpg"), image_format_of<PixelGray<uint8>>(W, H), 100);
  write_image(writer, img);

  for (int s : {1, 2, 4, 8}) {
    DiskImageResourceJPEG r(dir.path("r.jpg"), s);
    EXPECT_EQ(r.subsample_factor(), s);
    EXPECT_EQ(r.cols(), (W + s - 1) / s) << s;  // ceil(w / s)
    EXPECT_EQ(r.rows(), (H + s - 1) / s) << s;
    EXPECT_EQ(r.full_cols(), W);
    ImageView<uint8> out;
    read_image(out, r);
    // Pixel i covers source pixels s*i .. s*i + s - 1: its value is their
    // mean, 20 + s*i + (s - 1) / 2.
    for (int i = 1; i < r.cols() - 2; ++i) {
      const double expected = 20 + s * i + (s - 1) / 2.0;
      if (expected > 250) break;
      EXPECT_NEAR(out(i, r.rows() / 2), expected, 1.0) << "scale 1/" << s << " pixel " << i;
    }
  }
  // Factors above 8 decode at 1/8.
  EXPECT_EQ(DiskImageResourceJPEG(dir.path("r.jpg"), 16).subsample_factor(), 8);
}

TEST(JpegReader, DecodesFromAByteOffsetAndFromMemory) {
  TempDir dir;
  ImageView<PixelRGB<uint8>> small(24, 16);
  fill(small, PixelRGB<uint8>(10, 200, 30));
  write_image(dir.path("s.jpg"), small);
  auto jpeg = vw_test::read_bytes(dir.path("s.jpg"));

  // The JPEG stream embedded after 1000 bytes of something else.
  std::vector<unsigned char> wrapped(1000 + jpeg.size() + 300, 0xAA);
  std::fill_n(wrapped.begin(), 1000, 0x55);
  std::copy(jpeg.begin(), jpeg.end(), wrapped.begin() + 1000);
  vw_test::write_bytes(dir.path("wrapped.bin"), wrapped);
  DiskImageResourceJPEG at(dir.path("wrapped.bin"), 1, 1000);
  ImageView<PixelRGB<uint8>> a;
  read_image(a, at);
  ASSERT_EQ(a.cols(), 24);
  EXPECT_NEAR(a(5, 5).g(), 200, 3);
  EXPECT_THROW(DiskImageResourceJPEG(dir.path("wrapped.bin"), 1, 999), IOErr);

  auto mem = std::make_shared<const std::vector<uint8>>(jpeg.begin(), jpeg.end());
  DiskImageResourceJPEG m(mem, "thumbnail", 2);
  EXPECT_EQ(m.cols(), 12);
  ImageView<PixelRGB<uint8>> b;
  read_image(b, m);
  EXPECT_NEAR(b(3, 3).r(), 10, 3);
}

TEST(JpegReader, BandsBelowTheTopDecodeLikeAWholeRead) {
  TempDir dir;
  auto img = pattern<PixelRGB<uint8>>(300, 500);
  write_image(dir.path("b.jpg"), img);
  ImageView<PixelRGB<uint8>> whole;
  read_image(whole, dir.path("b.jpg"));
  for (int y : {333, 16, 499, 1}) {
    DiskImageResourceJPEG r(dir.path("b.jpg"));  // fresh: rows above y are skipped
    const int h = std::min(7, 500 - y);
    ImageView<PixelRGB<uint8>> band(300, h);
    r.read(ImageBuffer(band), BBox2i(0, y, 300, h));
    expect_same(band, copy(crop(whole, 0, y, 300, h)), 0, "band at " + std::to_string(y));
  }
}

// Damaged pixel data (a file cut short with an end marker appended, as a
// failed copy leaves it) is an error naming the file, never a grey lower part.
TEST(JpegReader, CorruptDataFailsWithTheFileName) {
  TempDir dir;
  write_image(dir.path("whole.jpg"), pattern<PixelRGB<uint8>>(400, 300));
  const auto whole = vw_test::read_bytes(dir.path("whole.jpg"));
  for (std::size_t keep : {whole.size() / 2, whole.size() * 9 / 10}) {
    SCOPED_TRACE(keep);
    auto bytes = whole;
    bytes.resize(keep);
    bytes.push_back(0xFF);
    bytes.push_back(0xD9);
    vw_test::write_bytes(dir.path("cut.jpg"), bytes);
    ImageView<PixelRGB<uint8>> out;
    try {
      read_image(out, dir.path("cut.jpg"));
      FAIL() << "no exception";
    } catch (IOErr const& e) {
      EXPECT_EQ(std::string(e.what()),
                "Error reading " + dir.path("cut.jpg") + ": Corrupt JPEG data: premature end of data segment");
    }
  }
}

// A header that declares more pixels than the file's data can encode (at
// least one bit per 8x8 block) is refused when the file is opened, before
// any memory is asked for its pixels; a plain picture of one colour, the
// most compressible kind, passes.
TEST(JpegReader, DeclaredSizeTheDataCannotHoldIsRefusedAtOpen) {
  TempDir dir;
  write_image(dir.path("small.jpg"), pattern<PixelRGB<uint8>>(200, 150));
  auto bytes = vw_test::read_bytes(dir.path("small.jpg"));
  std::size_t sof = 0;
  while (sof + 1 < bytes.size() && !(bytes[sof] == 0xFF && bytes[sof + 1] == 0xC0)) ++sof;
  ASSERT_LT(sof + 9, bytes.size());
  for (std::size_t i : {sof + 5, sof + 7}) {  // height, then width: 65000 each
    bytes[i] = 0xFD;
    bytes[i + 1] = 0xE8;
  }
  vw_test::write_bytes(dir.path("huge.jpg"), bytes);
  const std::string expected = dir.path("huge.jpg") + " is damaged: it declares 65000x65000 pixels, which its " +
                               std::to_string(bytes.size()) + " bytes cannot hold (at least 8251953 bytes are needed)";
  try {
    DiskImageResource::open(dir.path("huge.jpg"));
    FAIL() << "no exception";
  } catch (IOErr const& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
  auto mem = std::make_shared<const std::vector<uint8>>(bytes.begin(), bytes.end());
  EXPECT_THROW(DiskImageResourceJPEG(mem, "huge"), IOErr);

  ImageView<PixelGray<uint8>> flat(2000, 1500);
  fill(flat, PixelGray<uint8>(90));
  write_image(dir.path("flat.jpg"), flat);
  auto r = DiskImageResource::open(dir.path("flat.jpg"));
  EXPECT_EQ(r->cols(), 2000);
}
