// Binary PPM: headers with comments, other maximum values, short files.
#include <vw/FileIO.h>
#include <vw/Image.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fileio_test_util.h"

using namespace vw;
using vw_test::TempDir;
using vw_test::expect_same;
using vw_test::pattern;

TEST(PpmReader, HeadersWithCommentsAndOtherMaximumValues) {
  TempDir dir;
  // "P6", a comment, maximum 1023 (two bytes per sample, big-endian).
  std::vector<unsigned char> f = {'P', '6', '\n', '#', ' ', 'x', '\n', '2', ' ', '1', '\n', '1', '0', '2', '3', '\n'};
  for (unsigned v : {1023u, 0u, 512u, 1u, 2u, 3u}) {
    f.push_back((unsigned char)(v >> 8));
    f.push_back((unsigned char)(v & 0xff));
  }
  vw_test::write_bytes(dir.path("m.ppm"), f);
  ImageView<PixelRGB<uint16>> img;
  read_image(img, dir.path("m.ppm"));
  ASSERT_EQ(img.cols(), 2);
  EXPECT_EQ(img(0, 0), PixelRGB<uint16>(65535, 0, 32800));
  // Short data fails at the missing row.
  f.resize(f.size() - 2);
  vw_test::write_bytes(dir.path("short.ppm"), f);
  auto r = DiskImageResource::open(dir.path("short.ppm"));
  EXPECT_THROW(read_image(img, *r), IOErr);
}
