/*
 * Checks that JpegTranslator turns a Tile into a complete baseline JPEG, and that its growing
 * memory destination, its error handling and its use from a QuadTree behave as expected. encode
 * runs the translator and keeps its output buffer for std::free. decode reads that output back
 * through libjpeg. The tests then check markers in the raw bytes, the decoded size, the component
 * count and pixel values, with tolerances where compression loses detail.
 */
#include "libupload/JpegTranslator.h"

#include <gtest/gtest.h>

#include "libupload/Exception.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>

namespace velmora {
namespace {

// Holds what decode reports: output size, component count, whether the stream was progressive, and
// the samples packed row after row. progressive starts true, so a test expecting false passes only
// if decode actually wrote it.
struct Decoded {
  unsigned width = 0, height = 0;
  int components = 0;
  bool progressive = true;
  std::vector<unsigned char> rgb;
};

// Decodes a whole in-memory JPEG with libjpeg's standard error manager. Each scanline is read
// straight into its place in the result buffer, so no copy is needed afterwards.
Decoded decode(unsigned char const* data, unsigned len) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, len);
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  Decoded d;
  d.width = cinfo.output_width;
  d.height = cinfo.output_height;
  d.components = cinfo.output_components;
  d.progressive = cinfo.progressive_mode;
  // Size is width × height × components; a 256x256 RGB image needs 196608 bytes. Casting to size_t
  // before multiplying keeps large images from overflowing unsigned.
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * d.components);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Each scanline starts at scanline × width × components; row 2 of a 256-wide RGB image starts
    // at byte 1536.
    JSAMPROW row = d.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * d.width * d.components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

struct Encoded {
  // Owns the buffer returned by translate and releases it with std::free when the Encoded is
  // destroyed. len is the byte count that translate reports.
  std::unique_ptr<unsigned char, void (*)(void*)> data{nullptr, std::free};
  unsigned len = 0;
};

Encoded encode(Tile const& tile) {
  JpegTranslator translator;
  Encoded e;
  e.data.reset(static_cast<unsigned char*>(translator.translate(&tile, &e.len)));
  return e;
}

// Scans for 0xFF followed by the marker byte. i + 1 < len keeps the second byte in range, so
// lengths 0 and 1 give false. JPEG entropy data stuffs each 0xFF with 0x00, so a match on 0xC0 or
// 0xC2 comes from a frame header.
bool has_marker(Encoded const& e, unsigned char marker) {
  for (unsigned i = 0; i + 1 < e.len; ++i)
    if (e.data.get()[i] == 0xFF && e.data.get()[i + 1] == marker) return true;
  return false;
}

TEST(JpegTranslator, BlackTileIsA256SquareBaselineJpeg) {
  // The tile's pixels are never set, and it is expected to decode as pure black.
  Tile tile(256, 256, 1);
  Encoded const e = encode(tile);
  ASSERT_NE(e.data, nullptr);
  // The reported length is the whole file: it ends with the end-of-image marker.
  ASSERT_GE(e.len, 4u);
  EXPECT_EQ(e.data.get()[e.len - 2], 0xFF);
  EXPECT_EQ(e.data.get()[e.len - 1], 0xD9);
  EXPECT_TRUE(has_marker(e, 0xC0));  // baseline frame
  // 0xC2 would start a progressive frame, which the translator must not produce.
  EXPECT_FALSE(has_marker(e, 0xC2));
  Decoded const d = decode(e.data.get(), e.len);
  EXPECT_EQ(d.width, 256u);
  EXPECT_EQ(d.height, 256u);
  EXPECT_EQ(d.components, 3);
  EXPECT_FALSE(d.progressive);
  // ASSERT stops at the first non-zero sample instead of reporting up to 196608 failures.
  for (unsigned char v : d.rgb) ASSERT_EQ(v, 0);
  JpegTranslator translator;
  EXPECT_EQ(translator.extension(), "jpg");
}

TEST(JpegTranslator, NoisyTileGrowsPastOneStepAndKeepsItsColours) {
  Tile tile(256, 256, 256 * 256);
  // A fixed seed makes the noise, and with it the output length, repeatable. Rows 0..127 get
  // random greys; rows 128..255 get one flat colour.
  std::srand(7);
  for (unsigned r = 0; r < 256; ++r)
    for (unsigned c = 0; c < 256; ++c) {
      auto const v = static_cast<std::uint8_t>(std::rand());
      tile.set_pixel(r, c, r < 128 ? Pixel(v, v, v, 255) : Pixel(200, 40, 90, 255));
    }
  Encoded const e = encode(tile);
  // More than 16384 bytes means the output outgrew one step of the destination buffer, as the test
  // name says.
  EXPECT_GT(e.len, 16384u);
  Decoded const d = decode(e.data.get(), e.len);
  ASSERT_EQ(d.width, 256u);
  // A flat area comes back within the quality's error.
  unsigned char const* p = &d.rgb[(200 * 256 + 100) * 3];
  EXPECT_NEAR(p[0], 200, 4);
  EXPECT_NEAR(p[1], 40, 4);
  EXPECT_NEAR(p[2], 90, 4);
}

TEST(JpegTranslator, AlphaHasNoEffect) {
  // The two tiles differ only in alpha, which runs 0..255 across the columns of clear.
  Tile opaque(256, 256, 1), clear(256, 256, 1);
  for (unsigned r = 0; r < 256; ++r)
    for (unsigned c = 0; c < 256; ++c) {
      opaque.set_pixel(r, c, Pixel(r, c, 77, 255));
      clear.set_pixel(r, c, Pixel(r, c, 77, static_cast<std::uint8_t>(c)));
    }
  Encoded const a = encode(opaque), b = encode(clear);
  ASSERT_EQ(a.len, b.len);
  // Byte-identical output shows that alpha never reaches the compressor.
  EXPECT_EQ(std::memcmp(a.data.get(), b.data.get(), a.len), 0);
}

TEST(JpegTranslator, OwnDestinationGrowsInStepsAndIsTrimmed) {
  // Drive the destination directly with a small image to see its buffer.
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned len = 0;
  jpeg_growing_mem_dest(&cinfo, &buffer, &len);
  cinfo.image_width = 512;
  cinfo.image_height = 512;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(512 * 3);
  std::srand(3);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (auto& v : row) v = static_cast<unsigned char>(std::rand());
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  ASSERT_NE(buffer, nullptr);
  // More than three 16384-byte steps of output, and a last byte of 0xD9, show that the trimmed
  // length ends exactly at the end-of-image marker.
  EXPECT_GT(len, 3u * 16384u);
  EXPECT_EQ(buffer[len - 1], 0xD9);
  EXPECT_EQ(decode(buffer, len).width, 512u);
  // The caller owns the buffer set up by jpeg_growing_mem_dest and releases it with std::free.
  std::free(buffer);
}

// Every tile of a 600x300 pyramid is a 256x256 baseline JPEG, black where the
// image does not reach.
TEST(JpegTranslator, PyramidTilesAreFullSquaresBlackOutsideTheImage) {
  // Encodes and decodes each tile as the tree emits it, keeping each tile's coordinate.
  struct Decoder : TileConsumer {
    std::vector<std::pair<TileCoordinate, Decoded>> tiles;
    void receive_tile(TileCoordinate const& c, Tile const* tile) override {
      Encoded const e = encode(*tile);
      tiles.emplace_back(c, decode(e.data.get(), e.len));
    }
  } decoder;
  // Feeds the 600x300 image one PixelGroup per row into a tree with 256-pixel tiles.
  QuadTree tree(&decoder, 600, 300, 256);
  std::vector<Pixel> row(600, Pixel(180, 180, 180, 255));
  for (unsigned y = 0; y < 300; ++y) {
    PixelGroup group(y, 0);
    group.add_pixels(row.data(), row.size());
    tree.integrate_pixels(group);
  }
  // Nine tiles fit 3×2 at the finest level (600/256 and 300/256 rounded up), then 2×1 for 300x150,
  // then 1×1.
  ASSERT_EQ(decoder.tiles.size(), 9u);
  for (auto const& [c, d] : decoder.tiles) {
    EXPECT_EQ(d.width, 256u);
    EXPECT_EQ(d.height, 256u);
    EXPECT_FALSE(d.progressive);
  }
  // Finest tile (1, 2): the image covers rows 0..43 and columns 0..87 of it.
  auto const found = std::find_if(decoder.tiles.begin(), decoder.tiles.end(),
                                  [](auto const& t) { return t.first == TileCoordinate(1, 2, 2); });
  ASSERT_NE(found, decoder.tiles.end());
  Decoded const& corner = found->second;
  // The image covers 300 − 256 = 44 rows and 600 − 512 = 88 columns of this tile. (20,40) is
  // inside it, (100,40) lies below it, (20,200) lies right of it, and the far corner lies outside
  // both, so those three must be near black.
  EXPECT_NEAR(corner.rgb[(20 * 256 + 40) * 3], 180, 3);
  EXPECT_LE(corner.rgb[(100 * 256 + 40) * 3], 3);
  EXPECT_LE(corner.rgb[(20 * 256 + 200) * 3], 3);
  EXPECT_LE(corner.rgb[(255 * 256 + 255) * 3], 3);
}

TEST(JpegTranslator, LibjpegErrorBecomesAnException) {
  // A tile wider than JPEG allows makes libjpeg fail inside the encoder.
  Tile wide(1, 70000, 1);
  JpegTranslator translator;
  unsigned len = 0;
  try {
    translator.translate(&wide, &len);
    FAIL() << "expected an error";
  } catch (Exception const& e) {
    // The exception text must carry libjpeg's own message.
    EXPECT_NE(std::string(e.what()).find("Maximum supported image dimension"), std::string::npos)
        << e.what();
  }
  // The translator stays usable afterwards.
  Tile ok(256, 256, 1);
  EXPECT_GT(encode(ok).len, 0u);
}

}  // namespace
}  // namespace velmora
