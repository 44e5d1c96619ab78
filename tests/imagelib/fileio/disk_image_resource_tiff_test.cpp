// TIFF: tiles, separate planes, straight and associated alpha, 16 bits, the
// memory of band reads, strip writing.
#include <vw/FileIO.h>
#include <vw/Image.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <thread>

#include "fileio_test_util.h"

using namespace vw;
using vw_test::Bytes;
using vw_test::TempDir;
using vw_test::expect_same;
using vw_test::pattern;

namespace {

// A hand-made uncompressed TIFF. sample(x, y, s) gives each sample's value.
struct TiffSpec {
  // A Case initialiser lists the fields in order: {45, 37, 3, 8, 2, false, 16} is 45x37, spp 3,
  // bps 8, RGB, one plane and 16-pixel tiles. Fields left out keep their defaults.
  int width, height, spp, bps;
  int photometric;       // 1 grey, 2 RGB
  bool separate = false; // planar configuration 2
  int tile = 0;          // tile side, 0 for strips
  // Used only when tile is 0; the last strip is shorter when the height is not a multiple of it.
  int rows_per_strip = 1;
  int extra = -1;        // extra-sample kind of the last sample (1 associated, 2 unassociated)
};

// Writes the "II" little-endian header, then the pixel data block by block, recording each block's
// offset and byte count. It finishes with one IFD whose strip or tile entries point at those
// lists. Bytes appends with u8, u16 and u32 and patches earlier bytes with put16 and put32.
std::vector<unsigned char> make_tiff(TiffSpec const& t, std::function<unsigned(int, int, int)> sample) {
  Bytes f;
  f.u8('I');
  f.u8('I');
  f.u16(42);
  // Offset 4 holds the IFD position, which is known only after all pixel data is written.
  f.u32(0);  // IFD offset, patched below
  const int bytes = t.bps / 8;
  const int planes = t.separate ? t.spp : 1;
  const int per_pixel = t.separate ? 1 : t.spp;
  std::vector<unsigned long> offsets, counts;
  // One sample takes one byte when bps is 8 and two bytes otherwise.
  auto put = [&](unsigned v) {
    if (bytes == 1) f.u8(v);
    else f.u16(v);
  };
  // Writes one strip or tile. Pixels past the right or bottom edge are zero padding, because tiles
  // are always full size: 45 columns in 16-pixel tiles give tiles at x 0, 16 and 32, and columns
  // 45 to 47 of the last tile are zeros.
  auto block = [&](int x0, int y0, int bw, int bh, int plane) {
    offsets.push_back(f.size());
    for (int y = y0; y < y0 + bh; ++y)
      for (int x = x0; x < x0 + bw; ++x)
        for (int s = 0; s < per_pixel; ++s) {
          // In separate planes a pixel holds only that plane's sample; otherwise it holds all spp
          // samples in order.
          const int sample_index = t.separate ? plane : s;
          put(x < t.width && y < t.height ? sample(x, y, sample_index) : 0);
        }
    counts.push_back(f.size() - offsets.back());
  };
  // With separate planes, all blocks of plane 0 come first, then plane 1 and so on, so the offset
  // and count lists run plane by plane.
  for (int p = 0; p < planes; ++p) {
    if (t.tile) {
      for (int ty = 0; ty < t.height; ty += t.tile)
        for (int tx = 0; tx < t.width; tx += t.tile) block(tx, ty, t.tile, t.tile, p);
    } else {
      for (int y = 0; y < t.height; y += t.rows_per_strip)
        block(0, y, t.width, std::min(t.rows_per_strip, t.height - y), p);
    }
  }
  // Values that do not fit in an entry go after the IFD.
  struct Entry {
    unsigned tag, type;
    std::vector<unsigned long> v;
  };
  // Entries follow the TIFF tag numbers: 256 width, 257 length, 258 bits per sample with one value
  // per sample, 259 compression 1 (none) and 262 photometric. Type 3 is a 2-byte SHORT and type 4
  // a 4-byte LONG.
  std::vector<Entry> e = {{256, 4, {(unsigned long)t.width}},
                          {257, 4, {(unsigned long)t.height}},
                          {258, 3, std::vector<unsigned long>(std::size_t(t.spp), (unsigned long)t.bps)},
                          {259, 3, {1}},
                          {262, 3, {(unsigned long)t.photometric}}};
  // Tags are pushed in ascending order as TIFF requires: 273 strip offsets, 277 samples per pixel,
  // 278 rows per strip, 279 strip byte counts and 284 planar configuration. Tiles use 322 to 325
  // (tile width, length, offsets, byte counts) and 338 holds the extra samples.
  if (!t.tile) e.push_back({273, 4, offsets});
  e.push_back({277, 3, {(unsigned long)t.spp}});
  if (!t.tile) {
    e.push_back({278, 4, {(unsigned long)t.rows_per_strip}});
    e.push_back({279, 4, counts});
  }
  e.push_back({284, 3, {t.separate ? 2ul : 1ul}});
  if (t.tile) {
    e.push_back({322, 4, {(unsigned long)t.tile}});
    e.push_back({323, 4, {(unsigned long)t.tile}});
    e.push_back({324, 4, offsets});
    e.push_back({325, 4, counts});
  }
  if (t.extra >= 0) e.push_back({338, 3, {(unsigned long)t.extra}});
  // The IFD must start on an even offset, so an odd-sized body gets one pad byte.
  if (f.size() % 2) f.u8(0);
  f.put32(4, f.size());
  const std::size_t ifd = f.size();
  f.u16(unsigned(e.size()));
  // Out-of-line values start after the 2-byte entry count, 12 bytes per entry and the 4-byte
  // next-IFD offset: with 11 entries that is ifd + 138.
  std::size_t overflow = ifd + 2 + 12 * e.size() + 4;
  std::vector<std::pair<std::size_t, Entry const*>> later;
  for (auto const& en : e) {
    f.u16(en.tag);
    f.u16(en.type);
    f.u32(en.v.size());
    const std::size_t size = en.v.size() * (en.type == 3 ? 2 : 4);
    // Values that fit in four bytes sit left-justified in the entry's value field; a single SHORT
    // fills the first two bytes and leaves the rest zero.
    if (size <= 4) {
      const std::size_t at = f.size();
      f.u32(0);
      for (std::size_t i = 0; i < en.v.size(); ++i)
        en.type == 3 ? f.put16(at + 2 * i, unsigned(en.v[i])) : f.put32(at + 4 * i, en.v[i]);
    } else {
      // Larger arrays store the offset reserved for them, and the reservation grows by their size.
      f.u32(overflow);
      later.push_back({overflow, &en});
      overflow += size;
    }
  }
  f.u32(0);  // no next IFD
  for (auto const& [at, en] : later) {
    // Arrays are appended in the order they were reserved, so each must land exactly at its
    // reserved offset.
    EXPECT_EQ(f.size(), at);
    for (auto v : en->v) en->type == 3 ? f.u16(unsigned(v)) : f.u32(v);
  }
  return f.b;
}

// Gives each position and sample a distinct value modulo 256.
unsigned value8(int x, int y, int s) { return unsigned((x * 7 + y * 13 + s * 50) % 256); }

}  // namespace

TEST(TiffReader, TilesSeparatePlanesAndUnassociatedAlpha) {
  TempDir dir;
  struct Case {
    const char* name;
    TiffSpec layout;
  } cases[] = {
      {"tiled.tif", {45, 37, 3, 8, 2, false, 16}},
      {"tiled_sep.tif", {45, 37, 3, 8, 2, true, 16}},
      {"strips_sep.tif", {45, 37, 3, 8, 2, true, 0, 5}},
      {"strips.tif", {45, 37, 3, 8, 2, false, 0, 7}},
  };
  for (auto const& c : cases) {
    vw_test::write_bytes(dir.path(c.name), make_tiff(c.layout, value8));
    auto r = DiskImageResource::open(dir.path(c.name));
    ASSERT_EQ(r->pixel_format(), VW_PIXEL_RGB) << c.name;
    ImageView<PixelRGB<uint8>> img;
    read_image(img, *r);
    ASSERT_EQ(img.cols(), 45);
    // Every third row and every second column is compared with the value written there.
    for (int y = 0; y < 37; y += 3)
      for (int x = 0; x < 45; x += 2)
        ASSERT_EQ(img(x, y), PixelRGB<uint8>(value8(x, y, 0), value8(x, y, 1), value8(x, y, 2)))
            << c.name << " " << x << "," << y;
    // A band in the middle of a tile row.
    ImageView<PixelRGB<uint8>> band(45, 3);
    // Rows 20 to 22 fall inside the second row of 16-pixel tiles; with 7-row strips the band
    // crosses from strip 14 to 20 into strip 21 to 27.
    r->read(ImageBuffer(band), BBox2i(0, 20, 45, 3));
    EXPECT_EQ(band(44, 2), img(44, 22)) << c.name;
  }

  // Straight alpha is premultiplied on reading; associated alpha is kept.
  auto alpha = [](int x, int y, int s) { return s == 3 ? unsigned((x * 20) % 256) : unsigned(200 + (y % 50)); };
  // 12x4 RGBA in one 4-row strip; the last field marks alpha as unassociated (2), and the next
  // file marks it associated (1). At (5, 1) the colour is 200 + 1 = 201 and alpha is 5 * 20 = 100,
  // so the associated file returns 201 unchanged.
  vw_test::write_bytes(dir.path("unassoc.tif"), make_tiff({12, 4, 4, 8, 2, false, 0, 4, 2}, alpha));
  vw_test::write_bytes(dir.path("assoc.tif"), make_tiff({12, 4, 4, 8, 2, false, 0, 4, 1}, alpha));
  ImageView<PixelRGBA<uint8>> u, a;
  read_image(u, dir.path("unassoc.tif"));
  read_image(a, dir.path("assoc.tif"));
  EXPECT_EQ(u(5, 1), PixelRGBA<uint8>(79, 79, 79, 100));  // 201 * 100 / 255 = 78.8
  EXPECT_EQ(a(5, 1), PixelRGBA<uint8>(201, 201, 201, 100));

  // 16-bit grey reads as uint16 and rescales into 8 bits.
  auto g16 = [](int x, int, int) { return unsigned(x * 257 * 20); };
  // 10x3 grey, 16 bits per sample, in one strip.
  vw_test::write_bytes(dir.path("g16.tif"), make_tiff({10, 3, 1, 16, 1, false, 0, 3}, g16));
  auto r16 = DiskImageResource::open(dir.path("g16.tif"));
  EXPECT_EQ(r16->channel_type(), VW_CHANNEL_UINT16);
  ImageView<uint8> g;
  read_image(g, *r16);
  // At x = 7 the stored value is 7 * 257 * 20 = 35980, and 35980 / 257 = 140 exactly.
  EXPECT_EQ(g(7, 1), 140);
}

TEST(TiffReader, BandReadOfAWideImageStaysWithinAFewBands) {
  TempDir dir;
  // One band is 20000 * 3 * 8 = 480000 bytes.
  const int W = 20000, H = 200, band = 8;
  {
    auto w = DiskImageResource::create(dir.path("wide.tif"), image_format_of<PixelRGB<uint8>>(W, H));
    ImageView<PixelRGB<uint8>> rows(W, band);
    for (int y = 0; y < H; y += band) {
      // Only every 97th pixel of the band's first row is set, tagging it with the band's y and the
      // column.
      for (int x = 0; x < W; x += 97) rows(x, 0) = PixelRGB<uint8>(uint8(y), uint8(x % 256), 1);
      w->write(ImageBuffer(rows), BBox2i(0, y, W, band));
    }
    w->flush();
    // The writer itself held only a chunk of rows at a time.
    EXPECT_LE(w->scratch_bytes(), std::size_t(W) * 3 * band);
  }
  auto r = DiskImageResource::open(dir.path("wide.tif"));
  const std::size_t band_bytes = std::size_t(W) * 3 * band;
  ImageView<PixelRGB<uint8>> buf(W, band);
  for (int y = 0; y < H; y += band) {
    r->read(ImageBuffer(buf), BBox2i(0, y, W, band));
    // Column 291 (97 * 3) holds (y, 291 % 256 = 35, 1).
    ASSERT_EQ(buf(97 * 3, 0), PixelRGB<uint8>(uint8(y), uint8((97 * 3) % 256), 1));
  }
  EXPECT_GT(r->scratch_bytes(), 0u);
  // The reader's scratch must be nonzero and at most two bands, 960000 bytes.
  EXPECT_LE(r->scratch_bytes(), 2 * band_bytes);

  // The same for a tiled file: the reader holds one row of tiles.
  const int TW = 4000, TH = 64;
  // 4000x64 RGB in 16-pixel tiles, read in 4-row bands.
  vw_test::write_bytes(dir.path("wide_tiled.tif"), make_tiff({TW, TH, 3, 8, 2, false, 16}, value8));
  auto t = DiskImageResource::open(dir.path("wide_tiled.tif"));
  ImageView<PixelRGB<uint8>> tb(TW, 4);
  for (int y = 0; y < TH; y += 4) t->read(ImageBuffer(tb), BBox2i(0, y, TW, 4));
  // The last band covers rows 60 to 63, so its row 3 is image row 63.
  EXPECT_EQ(tb(3999, 3), PixelRGB<uint8>(value8(3999, 63, 0), value8(3999, 63, 1), value8(3999, 63, 2)));
  // Two rows of tiles (2 * 4000 * 3 * 16 = 384000) plus one 4-row band (48000) give a bound of
  // 432000 bytes.
  EXPECT_LE(t->scratch_bytes(), std::size_t(TW) * 3 * 16 * 2 + std::size_t(TW) * 3 * 4);
}

TEST(TiffWriter, WritesStripsAndTagsAlphaAsAssociated) {
  TempDir dir;
  ImageView<PixelRGBA<uint8>> img(300, 90);
  fill(img, PixelRGBA<uint8>(10, 20, 30, 40));
  DiskImageResourceTIFF w(dir.path("a.tif"), image_format_of<PixelRGBA<uint8>>(300, 90));
  EXPECT_FALSE(w.is_bigtiff());
  // The writer works in a temporary file, which no longer exists once write_image has finished
  // a.tif.
  EXPECT_FALSE(w.temporary_filename().empty());
  write_image(w, img);
  EXPECT_FALSE(std::filesystem::exists(w.temporary_filename()));
  DiskImageResourceTIFF r(dir.path("a.tif"));
  EXPECT_FALSE(r.is_tiled());
  // 300 RGBA pixels take 1200 bytes per row, so 65536 / 1200 = 54 rows per strip.
  EXPECT_EQ(r.block_size().y(), 65536 / 1200);  // strips of about 64 KiB
  EXPECT_EQ(r.pixel_format(), VW_PIXEL_RGBA);
  ImageView<PixelRGBA<uint8>> back;
  read_image(back, r);
  // The writer tags alpha as associated, so the reader returns the stored (10, 20, 30, 40) as is.
  EXPECT_EQ(back(299, 89), PixelRGBA<uint8>(10, 20, 30, 40));  // not premultiplied twice
}

TEST(TiffWriter, DiscardLeavesNoFileAndKeepsAnEarlierOne) {
  TempDir dir;
  ImageView<PixelRGB<uint8>> old_image(20, 10);
  fill(old_image, PixelRGB<uint8>(1, 2, 3));
  write_image(dir.path("a.tif"), old_image);
  ImageView<PixelRGB<uint8>> img(30, 16);
  fill(img, PixelRGB<uint8>(9, 8, 7));
  {
    // Every row is in, which would otherwise finish the file at destruction.
    DiskImageResourceTIFF w(dir.path("a.tif"), image_format_of<PixelRGB<uint8>>(30, 16));
    w.write(ImageBuffer(img), BBox2i(0, 0, 30, 16));
    // discard drops the temporary file, so a.tif keeps the old 20x10 image and no other file is
    // left in the folder.
    w.discard();
    EXPECT_FALSE(std::filesystem::exists(w.temporary_filename()));
  }
  EXPECT_EQ(dir.files(), std::vector<std::string>{"a.tif"});
  DiskImageResourceTIFF r(dir.path("a.tif"));
  EXPECT_EQ(r.cols(), 20);
}

TEST(TiffReader, ManyOpenReadersShareALimitedNumberOfFiles) {
  TempDir dir;
  // The limit is static, shared by all TIFF readers; the test sets it back to 64 at the end.
  DiskImageResourceTIFF::set_max_open_readers(3);
  const std::size_t before = DiskImageResourceTIFF::open_reader_count();
  std::vector<std::unique_ptr<DiskImageResource>> readers;
  for (int i = 0; i < 8; ++i) {
    ImageView<PixelRGB<uint8>> img(40, 30);
    fill(img, PixelRGB<uint8>(uint8(i), uint8(2 * i), uint8(3 * i)));
    write_image(dir.path("r" + std::to_string(i) + ".tif"), img);
    readers.push_back(DiskImageResource::open(dir.path("r" + std::to_string(i) + ".tif")));
  }
  // Readers from elsewhere may already be open, so the bound takes the larger of the earlier count
  // and 3.
  EXPECT_LE(DiskImageResourceTIFF::open_reader_count(), std::max<std::size_t>(before, 3));
  // Interleaved reads reopen files as needed and give every file's pixels.
  ImageView<PixelRGB<uint8>> row(40, 1);
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 7; i >= 0; --i) {
      // Two passes run from file 7 down to 0, the reverse of the opening order, over rows 10 and
      // 11.
      readers[std::size_t(i)]->read(ImageBuffer(row), BBox2i(0, 10 + pass, 40, 1));
      ASSERT_EQ(row(39, 0), PixelRGB<uint8>(uint8(i), uint8(2 * i), uint8(3 * i))) << i;
    }
  EXPECT_LE(DiskImageResourceTIFF::open_reader_count(), std::max<std::size_t>(before, 3));
  readers.clear();
  // Once all readers are destroyed the count falls to zero.
  EXPECT_EQ(DiskImageResourceTIFF::open_reader_count(), 0u);
  DiskImageResourceTIFF::set_max_open_readers(64);
}

TEST(TiffReader, ReadersOnSeveralThreadsShareThePool) {
  TempDir dir;
  DiskImageResourceTIFF::set_max_open_readers(2);
  Cache tiny(1);  // keeps only the latest band: reads go back to the files
  std::vector<DiskImageView<PixelRGB<uint8>>> views;
  for (int i = 0; i < 6; ++i) {
    ImageView<PixelRGB<uint8>> img(64, 64);
    fill(img, PixelRGB<uint8>(uint8(10 * i), 0, 0));
    write_image(dir.path("t" + std::to_string(i) + ".tif"), img);
    // All six views share the one-entry cache.
    views.emplace_back(dir.path("t" + std::to_string(i) + ".tif"), tiny);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 60; ++k) {
        // Thread t reads file (k + t) % 6 at rows (k * 7) % 60, so the four threads keep hitting
        // six files while only two may be open.
        const int i = (k + t) % 6;
        ImageView<PixelRGB<uint8>> part = crop(views[std::size_t(i)], BBox2i(0, (k * 7) % 60, 64, 4));
        // Mismatches are counted in an atomic and checked after all threads have joined.
        if (part(63, 3).r() != 10 * i) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Restores the limit of 64 for later tests.
  DiskImageResourceTIFF::set_max_open_readers(64);
}
