// read_image and write_image: conversions on the way and fresh buffers.
#include <vw/FileIO.h>
#include <vw/Image.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fileio_test_util.h"

using namespace vw;
using vw_test::TempDir;
using vw_test::expect_same;
using vw_test::pattern;

// Pixel (1,0) has green 102, which reads as 102/255 = 0.4, and alpha is added as fully opaque.
// Grey is the mean of R, G and B, so (255,0,0) becomes 85/255. Pixel (2,0) was never set, so it
// reads back as opaque black.
TEST(ImageIO, ReadConvertsLayoutsAndRescalesChannels) {
  TempDir dir;
  ImageView<PixelRGB<uint8>> img(3, 1);
  img(0, 0) = PixelRGB<uint8>(255, 0, 0);
  img(1, 0) = PixelRGB<uint8>(51, 102, 153);
  write_image(dir.path("c.png"), img);
  ImageView<PixelRGBA<float>> f;
  read_image(f, dir.path("c.png"));
  EXPECT_FLOAT_EQ(f(1, 0).g(), 0.4f);
  EXPECT_FLOAT_EQ(f(1, 0).a(), 1.0f);
  ImageView<float> gray;
  read_image(gray, dir.path("c.png"));
  EXPECT_NEAR(gray(0, 0), 85.0 / 255.0, 1e-6);
  ImageView<PixelRGBA<uint8>> rgba;
  read_image(rgba, dir.path("c.png"));
  EXPECT_EQ(rgba(2, 0), PixelRGBA<uint8>(0, 0, 0, 255));

  // Writing a float view stores x 255.
  ImageView<float> fv(2, 1);
  fv(0, 0) = 0.5f;
  fv(1, 0) = 1.0f;
  // 0.5 * 255 = 127.5 rounds half up to 128, and 1.0 becomes 255.
  write_image(dir.path("f.png"), channel_cast_rescale<uint8>(fv));
  ImageView<uint8> u;
  read_image(u, dir.path("f.png"));
  EXPECT_EQ(u(0, 0), 128);
  EXPECT_EQ(u(1, 0), 255);
}

TEST(ImageIO, ReadImageGivesANewBuffer) {
  TempDir dir;
  auto img = pattern<PixelRGB<uint8>>(5, 4);
  write_image(dir.path("p.tif"), img);
  ImageView<PixelRGB<uint8>> target(5, 4);
  ImageView<PixelRGB<uint8>> holder = target;
  // read_image replaces the target's buffer instead of filling it, so `holder` keeps the old
  // buffer of zeros.
  read_image(target, dir.path("p.tif"));
  EXPECT_FALSE(target.shares_buffer_with(holder));
  EXPECT_EQ(holder(1, 1), PixelRGB<uint8>());
}

TEST(ImageIO, WriteReportsProgressAndStopsOnAbort) {
  TempDir dir;
  auto img = pattern<PixelRGB<uint8>>(2000, 1500);  // two bands of 4 MiB
  ProgressCallback progress;
  write_image(dir.path("p.png"), img, progress);
  EXPECT_DOUBLE_EQ(progress.progress(), 1.0);

  ProgressCallback cancelled;
  // The abort is requested before writing starts. The write must throw Aborted and leave neither
  // q.tif nor any temporary file behind, so only p.png remains.
  cancelled.request_abort();
  EXPECT_THROW(write_image(dir.path("q.tif"), img, cancelled), Aborted);
  EXPECT_FALSE(std::filesystem::exists(dir.path("q.tif")));
  EXPECT_EQ(dir.files().size(), 1u);  // no temporary file left behind
}
