// Image files in general: round trips of every lossless format and pixel
// type, the registry, band reads and writes, open errors, and the atomic
// replacement of files.
#include <vw/FileIO.h>
#include <vw/Image.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fileio_test_util.h"

using namespace vw;
using vw_test::TempDir;
using vw_test::expect_same;
using vw_test::pattern;

namespace {

// Writes a 37x23 pattern of pixel type P under the given name, whose extension picks the format,
// reads it back as P and compares the two within tolerance; 0 demands identical pixels.
template <class P>
void round_trip(TempDir const& dir, std::string const& name, double tolerance) {
  auto img = pattern<P>(37, 23);
  write_image(dir.path(name), img);
  ImageView<P> back;
  read_image(back, dir.path(name));
  expect_same(img, back, tolerance, name);
}

}  // namespace

TEST(DiskImageResource, RoundTripsOfEveryLosslessFormatAndPixelType) {
  TempDir dir;
  round_trip<PixelRGB<uint8>>(dir, "rgb8.tif", 0);
  round_trip<PixelRGBA<uint8>>(dir, "rgba8.tif", 0);
  round_trip<PixelGray<uint8>>(dir, "gray8.tif", 0);
  round_trip<uint8>(dir, "scalar8.tif", 0);
  round_trip<PixelRGB<uint16>>(dir, "rgb16.tif", 0);
  round_trip<PixelGray<float>>(dir, "grayf.tif", 0);
  round_trip<PixelGrayA<uint8>>(dir, "graya8.tif", 0);
  round_trip<PixelGray<uint8>>(dir, "gray8.png", 0);
  round_trip<PixelRGBA<uint8>>(dir, "rgba8.png", 0);  // un- and re-premultiplied exactly
  round_trip<PixelRGB<uint8>>(dir, "rgb8.png", 0);
  round_trip<PixelGrayA<uint8>>(dir, "graya8.png", 0);
  // 16-bit RGBA PNG is the one case allowed a difference of one unit per sample.
  round_trip<PixelRGBA<uint16>>(dir, "rgba16.png", 1);
  round_trip<PixelRGB<uint8>>(dir, "rgb8.ppm", 0);
  round_trip<PixelGray<uint8>>(dir, "gray8.pgm", 0);
  round_trip<PixelRGB<uint16>>(dir, "rgb16.ppm", 0);
  // Nothing but the finished files is left in the folder.
  for (auto const& f : dir.files()) EXPECT_EQ(f.find(".tmp-"), std::string::npos) << f;
}

TEST(DiskImageResource, RegistryChoosesByExtensionIgnoringCase) {
  TempDir dir;
  auto img = pattern<PixelRGB<uint8>>(8, 8);
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"a.JPG", "jpeg"}, {"b.Jpeg", "jpeg"}, {"c.TIF", "tiff"}, {"d.tiff", "tiff"},
               {"e.PNG", "png"},  {"f.ppm", "ppm"},   {"g.Raw", "raw"}};
  // Each file is written and then reopened; type() reports the reader that the extension chose,
  // whatever its case.
  for (auto const& c : cases) {
    write_image(dir.path(c.name), img);
    auto r = DiskImageResource::open(dir.path(c.name));
    EXPECT_EQ(r->type(), c.type) << c.name;
  }
  // has_reader looks only at the name; neither of these files exists.
  EXPECT_TRUE(DiskImageResource::has_reader("x.TIFF"));
  EXPECT_FALSE(DiskImageResource::has_reader("x.psd"));
  try {
    // x.xyz is never written, and an unknown extension fails with a vw::Exception whose text
    // contains "Failed to open".
    DiskImageResource::open(dir.path("x.xyz"));
    FAIL() << "no exception";
  } catch (vw::Exception const& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to open"), std::string::npos);
  }

  // A registered reader for another extension is used by open().
  int opened = 0;
  // The extension is given in upper case but matched by the lower-case h.psb; the factory counts
  // its calls and returns a PPM reader, because h.psb is a byte copy of a PPM file.
  DiskImageResource::register_file_type(".PSB", "raw", [&opened](std::string const& f) -> DiskImageResource* {
    ++opened;
    return new DiskImageResourcePPM(f);
  }, nullptr);
  write_image(dir.path("h.ppm"), img);
  std::filesystem::copy_file(dir.path("h.ppm"), dir.path("h.psb"));
  auto r = DiskImageResource::open(dir.path("h.psb"));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(r->cols(), 8);
  // With nullptr passed as the last argument of the registration, create for a .psb name throws.
  EXPECT_THROW(DiskImageResource::create(dir.path("h2.psb"), r->format()), vw::Exception);
}

TEST(DiskImageResource, OpenErrorsNameTheFile) {
  TempDir dir;
  // Each name has a known extension, but the file either does not exist or holds bytes that are
  // not that format; every open must throw IOErr naming "Failed to open" and the full path.
  vw_test::write_bytes(dir.path("text.jpg"), {'h', 'e', 'l', 'l', 'o', '\n'});
  vw_test::write_bytes(dir.path("text.tif"), {'h', 'e', 'l', 'l', 'o', '\n'});
  vw_test::write_bytes(dir.path("text.png"), {'h', 'e', 'l', 'l', 'o', '\n'});
  vw_test::write_bytes(dir.path("text.ppm"), {'P', '6', ' ', 'x'});
  for (std::string name : {"missing.jpg", "text.jpg", "text.tif", "text.png", "text.ppm", "missing.tif",
                           "missing.raw"}) {
    try {
      DiskImageResource::open(dir.path(name));
      FAIL() << name << ": no exception";
    } catch (IOErr const& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to open"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(dir.path(name)), std::string::npos) << e.what();
    }
  }
  // A folder that does not exist cannot take a new file.
  ImageView<PixelRGB<uint8>> img(2, 2);
  EXPECT_THROW(write_image(dir.path("nowhere/x.tif"), img), IOErr);
}

TEST(DiskImageResource, BandsAreReadAndWrittenTopDown) {
  TempDir dir;
  auto img = pattern<PixelRGBA<uint8>>(50, 40);
  for (std::string name : {"band.tif", "band.png", "band.jpg", "band.ppm"}) {
    // Bands are 16 rows high, so they cover rows 0 to 15, 16 to 31 and 32 to 39, with the last
    // band clipped to 8 rows by the min below.
    auto w = DiskImageResource::create(dir.path(name), image_format_of<PixelRGBA<uint8>>(50, 40));
    for (int y = 0; y < 40; y += 16) {
      const int h = std::min(16, 40 - y);
      w->write(ImageBuffer(copy(crop(img, 0, y, 50, h))), BBox2i(0, y, 50, h));
      if (y == 0) {
        // After the first band the destination must not exist yet: the file appears only when the
        // writer is finished.
        EXPECT_FALSE(std::filesystem::exists(dir.path(name))) << "appears before it is finished";
        // Bands out of order and partial widths are refused.
        ImageView<PixelRGBA<uint8>> band(50, 4);
        // The next band expected starts at row 16, so a band at row 30 is out of order; a band 10
        // columns wide is narrower than the image.
        EXPECT_THROW(w->write(ImageBuffer(band), BBox2i(0, 30, 50, 4)), ArgumentErr);
        ImageView<PixelRGBA<uint8>> narrow(10, 4);
        EXPECT_THROW(w->write(ImageBuffer(narrow), BBox2i(0, 16, 10, 4)), ArgumentErr);
      }
    }
    // Every row is in after the loop, so flush finishes the file.
    w->flush();
    ASSERT_TRUE(std::filesystem::exists(dir.path(name))) << name;

    // Read back in bands, out of order, and a box in the middle.
    auto r = DiskImageResource::open(dir.path(name));
    ImageView<PixelRGBA<uint8>> whole;
    read_image(whole, *r);
    // Each part, whether a full-width band or an interior 20x13 box at (7, 11), must equal the
    // matching crop of the whole read exactly, even for JPEG, since both come from the same file.
    for (BBox2i box : {BBox2i(0, 30, 50, 10), BBox2i(0, 0, 50, 5), BBox2i(7, 11, 20, 13)}) {
      ImageView<PixelRGBA<uint8>> part(box.width(), box.height());
      r->read(ImageBuffer(part), box);
      expect_same(part, copy(crop(whole, box)), 0, name);
    }
    ImageView<PixelRGBA<uint8>> out(5, 5);
    // A box from column 48 that is 5 wide ends at column 53, past the 50 columns, so the read is
    // refused.
    EXPECT_THROW(r->read(ImageBuffer(out), BBox2i(48, 0, 5, 5)), ArgumentErr);
  }
}

TEST(DiskImageResource, UnfinishedOrFailedWritesLeaveTheOldFile) {
  TempDir dir;
  auto old_img = pattern<PixelRGB<uint8>>(10, 10);
  write_image(dir.path("keep.tif"), old_img);
  auto before = vw_test::read_bytes(dir.path("keep.tif"));
  {
    auto w = DiskImageResource::create(dir.path("keep.tif"), image_format_of<PixelRGB<uint8>>(10, 10));
    ImageView<PixelRGB<uint8>> band(10, 4);
    w->write(ImageBuffer(band), BBox2i(0, 0, 10, 4));
    // Only 4 of the 10 rows are written, so flush does not finish the file, and leaving the scope
    // abandons the writer.
    w->flush();  // not every row is in: nothing happens
  }  // abandoned half-way
  EXPECT_EQ(vw_test::read_bytes(dir.path("keep.tif")), before);
  // The abandoned writer leaves no extra file beside keep.tif.
  EXPECT_EQ(dir.files().size(), 1u);

  // A complete file replaces the old one when its writer goes away.
  {
    // This writer gets every row and no explicit flush; its destruction finishes the file and
    // replaces the 10x10 image with a 3x2 one.
    auto w = DiskImageResource::create(dir.path("keep.tif"), image_format_of<PixelRGB<uint8>>(3, 2));
    ImageView<PixelRGB<uint8>> all(3, 2);
    w->write(ImageBuffer(all), BBox2i(0, 0, 3, 2));
  }
  EXPECT_EQ(DiskImageResource::open(dir.path("keep.tif"))->cols(), 3);
}
