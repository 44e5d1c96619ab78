// DiskImageView: regions and pixels read on demand, lazy writing.
#include <vw/FileIO.h>
#include <vw/Image.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fileio_test_util.h"

using namespace vw;
using vw_test::TempDir;
using vw_test::expect_same;
using vw_test::pattern;

TEST(DiskImageView, ReadsRegionsAndPixelsOnDemand) {
  TempDir dir;
  auto img = pattern<PixelRGBA<uint8>>(300, 200);
  write_image(dir.path("v.tif"), img);
  DiskImageView<PixelRGBA<uint8>> view(dir.path("v.tif"));
  EXPECT_EQ(view.cols(), 300);
  EXPECT_EQ(view.rows(), 200);
  EXPECT_EQ(view(123, 77), img(123, 77));
  EXPECT_EQ(view(0, 199), img(0, 199));
  ImageView<PixelRGBA<uint8>> region = crop(view, BBox2i(100, 50, 40, 30));
  expect_same(region, copy(crop(img, 100, 50, 40, 30)), 0, "crop of disk view");
  // Reaching beyond the image goes through an edge extension.
  ImageView<PixelRGBA<uint8>> padded = crop(edge_extend(view, ZeroEdgeExtension()), BBox2i(-2, -2, 4, 4));
  EXPECT_EQ(padded(0, 0), PixelRGBA<uint8>());
  EXPECT_EQ(padded(3, 3), img(1, 1));
  // Through a type-erased reference, and converted to another pixel type.
  ImageViewRef<PixelRGBA<uint8>> ref = view;
  EXPECT_EQ(ref(5, 6), img(5, 6));
  ImageView<PixelRGB<uint8>> rgb = pixel_cast<PixelRGB<uint8>>(view);
  EXPECT_EQ(rgb(9, 9), pixel_cast<PixelRGB<uint8>>(img(9, 9)));
  // Writing a lazy view (a crop of the disk view) streams it by bands.
  write_image(dir.path("w.png"), crop(view, 10, 10, 100, 100));
  ImageView<PixelRGBA<uint8>> w;
  read_image(w, dir.path("w.png"));
  expect_same(w, copy(crop(img, 10, 10, 100, 100)), 0, "lazy write");
}

TEST(DiskImageView, BandsAreCacheLines) {
  TempDir dir;
  auto img = pattern<PixelRGBA<uint8>>(1000, 1500);
  write_image(dir.path("c.tif"), img);
  Cache cache(100u << 20);
  DiskImageView<PixelRGBA<uint8>> view(dir.path("c.tif"), cache);
  // Bands of about 2 MiB: 524 rows of 4000 bytes, a whole number of strips.
  EXPECT_EQ(view.band_rows() % view.resource()->block_size().y(), 0);
  EXPECT_LE(std::size_t(view.band_rows()) * 4000, std::size_t(2) << 20);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(view(999, 1499), img(999, 1499));  // reads the last band only
  EXPECT_EQ(cache.size(), std::size_t(1500 - 1500 / view.band_rows() * view.band_rows()) * 4000);
  ImageView<PixelRGBA<uint8>> all = view;
  expect_same(all, img, 0, "through the cache");
  EXPECT_EQ(cache.size(), 1500u * 4000);
  // A cache that keeps only the latest band still serves every read.
  Cache tiny(1);
  DiskImageView<PixelRGBA<uint8>> small(dir.path("c.tif"), tiny);
  ImageView<PixelRGBA<uint8>> again = crop(small, BBox2i(3, 500, 900, 600));
  expect_same(again, copy(crop(img, 3, 500, 900, 600)), 0, "tiny cache");
  EXPECT_LE(tiny.size(), std::size_t(small.band_rows()) * 4000);
}
