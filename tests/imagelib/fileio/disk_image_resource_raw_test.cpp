// Headerless raw RGB: the size given by the caller must match the file.
#include <vw/FileIO.h>
#include <vw/Image.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fileio_test_util.h"

using namespace vw;
using vw_test::TempDir;
using vw_test::expect_same;
using vw_test::pattern;

TEST(RawReader, NeedsItsSizeAndMatchesTheFileLength) {
  TempDir dir;
  auto img = pattern<PixelRGB<uint8>>(6, 5);
  write_image(dir.path("pano_6x5.raw"), img);
  // 6 columns times 5 rows times 3 one-byte samples gives 90 bytes, so the raw file is the pixel
  // data with no header at all.
  EXPECT_EQ(std::filesystem::file_size(dir.path("pano_6x5.raw")), 90u);
  auto r = DiskImageResource::open(dir.path("pano_6x5.raw"));
  auto* raw = dynamic_cast<DiskImageResourceRaw*>(r.get());
  ASSERT_NE(raw, nullptr);
  // With no header, the opened resource has no size until set_format supplies one.
  EXPECT_EQ(r->cols(), 0);
  // A 5x5 RGB format needs 75 bytes, not the file's 90, so it is refused.
  EXPECT_THROW(raw->set_format(ImageFormat(5, 5, 1, VW_PIXEL_RGB, VW_CHANNEL_UINT8)), ArgumentErr);
  raw->set_format(ImageFormat(6, 5, 1, VW_PIXEL_RGB, VW_CHANNEL_UINT8));
  ImageView<PixelRGB<uint8>> back;
  read_image(back, *r);
  expect_same(img, back, 0, "raw");
}
