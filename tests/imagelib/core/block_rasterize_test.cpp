/*
 * Checks that a view rasterized block by block matches its source pixel for pixel, for any block
 * size, thread count and cache, that a cache bounds memory and spares repeated evaluation, and
 * that bad sizes and regions throw. FormulaView gives every pixel a known value and counts its
 * rasterize_into calls. expect_region_matches compares any rasterized region with the formula at
 * that region's offset. Each test builds a BlockRasterizeView over a FormulaView or a crop,
 * rasterizes it whole or in part, then checks the pixels and the cache's size.
 */
#include <vw/Core/Cache.h>
#include <vw/Core/Exception.h>
#include <vw/Image/BlockRasterize.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/Manipulation.h>
#include <vw/Image/PixelTypes.h>
#include <vw/Math/Vector.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// A lazy view whose pixels follow a formula; counts how often a region of it
// is evaluated.
struct FormulaView {
  using pixel_type = float;
  using result_type = float;
  vw::int32 width, height, nplanes;
  // The counter sits behind a shared_ptr, so the copy the BlockRasterizeView keeps and the test's
  // own view add to the same atomic. It is atomic because several threads may render blocks at
  // once.
  std::shared_ptr<std::atomic<int>> evaluations = std::make_shared<std::atomic<int>>(0);

  vw::int32 cols() const { return width; }
  vw::int32 rows() const { return height; }
  vw::int32 planes() const { return nplanes; }
  float operator()(vw::int32 x, vw::int32 y, vw::int32 p = 0) const {
    // Within the sizes tested every (x, y, plane) gets its own value: y * 3 stays below 1000 and x
    // * 1000 below 100000. For example (9, 17, 1) gives 9000 + 51 + 100000 = 109051, so a pixel
    // read from the wrong offset or plane shows up as a mismatch.
    return float(x * 1000 + y * 3 + p * 100000);
  }
  void rasterize_into(vw::ImageView<float> const& dest, vw::int32 x0, vw::int32 y0) const {
    // One increment per call, not per pixel, so the count equals the number of blocks evaluated.
    ++*evaluations;
    for (vw::int32 p = 0; p < dest.planes(); ++p)
      for (vw::int32 y = 0; y < dest.rows(); ++y)
        for (vw::int32 x = 0; x < dest.cols(); ++x) dest(x, y, p) = (*this)(x0 + x, y0 + y, p);
  }
};

// Image pixel (x, y) is compared with view pixel (x0 + x, y0 + y). Mismatches are counted so that
// a bad region gives one failure, not one per pixel.
void expect_region_matches(vw::ImageView<float> const& image, FormulaView const& view, vw::int32 x0,
                           vw::int32 y0) {
  int wrong = 0;
  for (vw::int32 p = 0; p < image.planes(); ++p)
    for (vw::int32 y = 0; y < image.rows(); ++y)
      for (vw::int32 x = 0; x < image.cols(); ++x)
        if (image(x, y, p) != view(x0 + x, y0 + y, p)) ++wrong;
  EXPECT_EQ(wrong, 0);
}

TEST(BlockRasterizeView, EqualsDirectEvaluation) {
  struct Case { vw::int32 block_cols, block_rows; int threads; bool cached; };
  // On the 50x30 view, 16x8 blocks leave an edge column 2 wide and an edge row 6 tall. 7x5 blocks
  // leave an edge column 1 wide.
  const Case cases[] = {
      {16, 8, 1, true},  {16, 8, 4, true},   {7, 5, 3, true},  // edge blocks cut to the view
      {64, 64, 1, true}, {100, 100, 2, true},                   // one block, larger than the view
      {7, 5, 1, false},  {7, 5, 4, false},                      // no cache
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.block_cols << "x" << c.block_rows << " threads " << c.threads
                                      << (c.cached ? " cached" : " uncached"));
    FormulaView view{50, 30, 2};
    vw::Cache cache(1 << 20);
    vw::BlockRasterizeView blocks(view, c.block_cols, c.block_rows, c.threads, c.cached ? &cache : nullptr);
    EXPECT_EQ(blocks.cols(), 50);
    EXPECT_EQ(blocks.rows(), 30);
    EXPECT_EQ(blocks.planes(), 2);

    vw::ImageView<float> whole(blocks);
    expect_region_matches(whole, view, 0, 0);

    vw::ImageView<float> region(23, 11, 2);  // a region across block borders
    // The region covers x 9..31 and y 17..27, which crosses the block border at x 16 and, with
    // 8-row blocks, the one at y 24.
    vw::rasterize_region(blocks, region, 9, 17);
    expect_region_matches(region, view, 9, 17);

    // (49, 29) is the last pixel and lies in a cut edge block. Plane 1 checks that the plane
    // offset is kept.
    EXPECT_EQ(blocks(49, 29, 1), view(49, 29, 1));
    EXPECT_EQ(blocks(8, 6, 0), view(8, 6, 0));
  }
}

TEST(BlockRasterizeView, CacheBoundsMemoryAndSparesReevaluation) {
  FormulaView view{40, 40, 1};
  // 400 bytes per 10x10 float block, and the 40x40 view has 16 such blocks.
  const std::size_t block_bytes = 10 * 10 * sizeof(float);
  {
    // A private 1-byte cache keeps only the latest block.
    vw::Cache tiny(1);
    vw::BlockRasterizeView blocks(view, vw::Vector2i(10, 10), 1, tiny);
    vw::ImageView<float> whole(blocks);
    expect_region_matches(whole, view, 0, 0);
    // One full pass evaluates each of the 16 blocks exactly once, even though the tiny cache keeps
    // only the newest block.
    EXPECT_EQ(*view.evaluations, 16);
    // The latest block stays although it is larger than the 1-byte budget.
    EXPECT_EQ(tiny.size(), block_bytes);
  }
  {
    // A budget of three blocks holds three; a budget for all evaluates each once.
    *view.evaluations = 0;
    vw::Cache small(3 * block_bytes);
    vw::BlockRasterizeView blocks(view, 10, 10, 4, &small);
    vw::ImageView<float> whole(blocks);
    // Up to one block over the three-block budget is allowed.
    EXPECT_LE(small.size(), 3 * block_bytes + block_bytes);
    vw::Cache large(16 * block_bytes);
    vw::BlockRasterizeView kept(view, 10, 10, 4, &large);
    *view.evaluations = 0;
    for (int pass = 0; pass < 3; ++pass) {
      vw::ImageView<float> again(kept);
      expect_region_matches(again, view, 0, 0);
    }
    // 48 block reads across three passes but only 16 evaluations: passes 2 and 3 are served from
    // the cache.
    EXPECT_EQ(*view.evaluations, 16);
    EXPECT_EQ(large.size(), 16 * block_bytes);
  }
}

TEST(BlockRasterizeView, CropOfAnRgbaImageAsTheCompositeIsRendered) {
  using Pixel = vw::PixelRGBA<vw::uint8>;
  vw::ImageView<Pixel> source(37, 23);
  for (vw::int32 y = 0; y < source.rows(); ++y)
    for (vw::int32 x = 0; x < source.cols(); ++x)
      source(x, y) = Pixel(vw::uint8(x * 7), vw::uint8(y * 11), vw::uint8(x + y), 255);
  // A 30x17 window at (5, 3). With 8x4 blocks this gives an edge column 6 wide and an edge row 1
  // tall.
  const auto cropped = vw::crop(source, 5, 3, 30, 17);
  vw::Cache tiny(1);
  vw::BlockRasterizeView blocks(cropped, 8, 4, 2, &tiny);
  vw::ImageView<Pixel> rendered(blocks), direct(cropped);
  int wrong = 0;
  for (vw::int32 y = 0; y < direct.rows(); ++y)
    for (vw::int32 x = 0; x < direct.cols(); ++x)
      if (!(rendered(x, y) == direct(x, y))) ++wrong;
  EXPECT_EQ(wrong, 0);
  // Only the block made last (by either thread) is kept.
  EXPECT_GT(tiny.size(), 0u);
  // At most one 8x4 block of pixels.
  EXPECT_LE(tiny.size(), 8u * 4u * sizeof(Pixel));
}

TEST(BlockRasterizeView, RefusesBadSizesAndRegions) {
  FormulaView view{20, 20, 1};
  vw::Cache cache(1);
  // A zero block width and zero threads are refused.
  EXPECT_THROW(vw::BlockRasterizeView(view, 0, 8, 1, &cache), vw::ArgumentErr);
  EXPECT_THROW(vw::BlockRasterizeView(view, 8, 8, 0, &cache), vw::ArgumentErr);
  vw::BlockRasterizeView blocks(view, 8, 8, 1, &cache);
  vw::ImageView<float> region(10, 10);
  // A 10-wide region at x 15 would reach x 24 on the 20-wide view. A negative y is also refused.
  EXPECT_THROW(vw::rasterize_region(blocks, region, 15, 0), vw::ArgumentErr);
  EXPECT_THROW(vw::rasterize_region(blocks, region, 0, -1), vw::ArgumentErr);
}

}  // namespace
