/*
 * Checks the multi-level pyramid blender from its helpers up. The level-count and box functions
 * are tested first. PositionedImage's reduce, subtract_expanded, scale and addto are compared
 * against references built from the image library's convolution and bilinear resampling.
 * MemoryImageComposite builds each source's pyramid, adds it into an output pyramid and collapses
 * that to 8-bit RGBA. FastImageComposite takes insert calls, then prepare(), which places the
 * sources, counts levels and writes one binary mask file per source, then draft_patch or
 * blend_patch on demand, with source pyramids held in the global cache.
 */
#include "velmora-common/FastImageComposite.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <vw/Core/Cache.h>
#include <vw/FileIO/ImageIO.h>
#include <vw/Image/BlockRasterize.h>

#include <vw/Image/EdgeExtension.h>
#include <vw/Image/Filter.h>
#include <vw/Image/Transform.h>

namespace {

using vw::BBox2i;
using vw::ImageView;
using vw::int16;
using vw::uint8;
using vw::Vector2i;
using Px16 = vw::PixelRGBA<int16>;
using Px8 = vw::PixelRGBA<uint8>;
using Composite = vw::mosaic::MemoryImageComposite<>;
using Level = vw::mosaic::PositionedImage<Px16>;
using Mask = vw::mosaic::PositionedImage<int16>;

// The fixed-point weight standing for 1. A mask of kScale keeps a pixel and kScale / 4 keeps a
// quarter, as ScaleByMask shows.
constexpr int kScale = 16384;

BBox2i box(int x0, int y0, int x1, int y1) { return BBox2i(Vector2i(x0, y0), Vector2i(x1, y1)); }

// The default range includes negatives, as differences between levels can be, and goes up to the
// full weight.
ImageView<Px16> random_level(int cols, int rows, unsigned seed, int lo = -9000, int hi = 16384) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  ImageView<Px16> im(cols, rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      for (int c = 0; c < 4; ++c) im(x, y)[c] = int16(d(rng));
  return im;
}

ImageView<Px8> constant_picture(int cols, int rows, uint8 v) {
  ImageView<Px8> im(cols, rows);
  vw::fill(im, Px8(v, v, v, 255));
  return im;
}

ImageView<uint8> constant_mask(int cols, int rows, uint8 v) {
  ImageView<uint8> m(cols, rows);
  vw::fill(m, v);
  return m;
}

// Blends sources (image, mask, place) over out_box with n levels.
struct Source {
  ImageView<Px8> image;
  ImageView<uint8> mask;
  Vector2i at;
};
// Each source's pyramid is built for the box placed at s.at and added into one composite, which is
// then collapsed into an image covering out_box.
ImageView<Px8> blend(std::vector<Source> const& sources, BBox2i const& out_box, int n) {
  Composite composite(n, out_box, kScale);
  for (Source const& s : sources) {
    Composite::pyramid_type p;
    Composite::generate_source_pyramid(BBox2i(s.at.x(), s.at.y(), s.image.cols(), s.image.rows()), s.image, s.mask,
                                       n, kScale, p);
    composite.add_to_output_pyramid(p);
  }
  ImageView<Px8> out;
  composite.collapse_pyramid(out);
  return out;
}

TEST(PyramidLevels, CountFollowsLog2OfTheBlendedSide) {
  struct Case {
    int size;
    float frac;
    int max;
    int levels;
  };
  // The count is 1 plus log2(size × frac) rounded up, capped at max. For 1000 × 0.5 = 500, log2 is
  // about 8.97, giving 9 + 1 = 10. For 2 × 0.5 = 1 it gives 0 + 1 = 1.
  Case const cases[] = {{1000, 0.5f, 100, 10}, {300, 0.125f, 100, 7}, {1000, 0.5f, 3, 3},
                        {300, 0.125f, 3, 3},   {2, 0.5f, 5, 1},       {800, 0.5f, 100, 10}};
  for (Case const& c : cases)
    EXPECT_EQ(vw::mosaic::num_pyramid_levels(c.size, c.frac, c.max), c.levels) << c.size << " " << c.frac;
}

TEST(PyramidLevelsDeathTest, SideBelowOneBlendedPixelIsAnInternalError) {
  // 1 × 0.5 leaves half a blended pixel, giving fewer than one level.
  EXPECT_EXIT(vw::mosaic::num_pyramid_levels(1, 0.5f, 5), testing::ExitedWithCode(1), "nlevel>=1");
}

TEST(PyramidBoxes, LevelsAndExpandedBox) {
  std::vector<BBox2i> levels;
  BBox2i expanded;
  // Each level is half the previous one plus one (4096, 2049, 1025). The expanded box adds 3
  // pixels on every side.
  vw::mosaic::compute_pyramid_bboxes(3, box(0, 0, 4096, 4096), levels, expanded);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0], box(0, 0, 4096, 4096));
  EXPECT_EQ(levels[1], box(0, 0, 2049, 2049));
  EXPECT_EQ(levels[2], box(0, 0, 1025, 1025));
  EXPECT_EQ(expanded, box(-3, -3, 4100, 4100));

  // Odd and negative minima: a level covers what doubling the next needs.
  vw::mosaic::compute_pyramid_bboxes(4, box(-7, 5, 30, 22), levels, expanded);
  // Each coarser level, doubled, must reach one pixel past both ends of the finer level.
  for (std::size_t k = 0; k + 1 < levels.size(); ++k)
    for (int a = 0; a < 2; ++a) {
      EXPECT_LE(2 * levels[k + 1].min()[a], levels[k].min()[a] + 1) << k;
      EXPECT_GE(2 * (levels[k + 1].max()[a] - 1), levels[k].max()[a] - 1) << k;
    }
}

// The reduce step as the image library's pieces give it: zero padding to
// even coordinates, (1/4 1/2 1/4) convolution, subsampling, one repeated
// sample per axis.
template <class P>
vw::mosaic::PositionedImage<P> reference_reduce(vw::mosaic::PositionedImage<P> const& in) {
  int pad[2], q[2];
  for (int a = 0; a < 2; ++a) {
    // pad moves the start to an even coordinate (odd minus 1, even minus 2), and q makes the
    // padded length even.
    pad[a] = (in.bbox.min()[a] & 1) ? 1 : 2;
    q[a] = 1 + ((pad[a] + in.bbox.extent(a) + 1) % 2);
  }
  // Negative offsets with zero extension add pad zeros before the image and q zeros after it.
  auto extended = vw::edge_extend(in.image, -pad[0], -pad[1], in.image.cols() + pad[0] + q[0],
                                  in.image.rows() + pad[1] + q[1], vw::ZeroEdgeExtension());
  std::vector<float> k{0.25f, 0.5f, 0.25f};
  ImageView<P> filtered = vw::separable_convolution_filter(extended, k, k);
  ImageView<P> sub = vw::subsample(filtered, 2);
  // After halving, one more column and row repeat the last sample.
  ImageView<P> out = vw::edge_extend(sub, 0, 0, sub.cols() + 1, sub.rows() + 1, vw::ConstantEdgeExtension());
  // For [0, 4): pad is 2 and q is 2, so the result is [(0 − 2)/2, (4 + 2)/2 + 1) = [−1, 4).
  BBox2i b(Vector2i((in.bbox.min().x() - pad[0]) / 2, (in.bbox.min().y() - pad[1]) / 2),
           Vector2i((in.bbox.max().x() + q[0]) / 2 + 1, (in.bbox.max().y() + q[1]) / 2 + 1));
  return vw::mosaic::PositionedImage<P>(out, b);
}

TEST(PositionedImage, ReduceBoxesAndEdges) {
  // One axis: [0,4) -> [-1,4), first sample 0, last repeats the one before.
  ImageView<int16> row(4, 1);
  for (int x = 0; x < 4; ++x) row(x, 0) = int16(1000 * (x + 1));
  // The first output sample sits at −1, whose filter taps at −3..−1 lie in the zero padding, so it
  // is 0.
  Mask r = Mask(row, box(0, 0, 4, 1)).reduce();
  EXPECT_EQ(r.bbox.min().x(), -1);
  EXPECT_EQ(r.bbox.max().x(), 4);
  EXPECT_EQ(r.image(0, 0), 0);
  EXPECT_EQ(r.image(4, 0), r.image(3, 0));
  // For [1, 4): pad is 1 and q is 2, giving [0, 4). For [1, 5): pad is 1 and q is 1, which also
  // ends at (5 + 1)/2 + 1 = 4.
  EXPECT_EQ(Mask(ImageView<int16>(3, 1), box(1, 0, 4, 1)).reduce().bbox.min().x(), 0);
  EXPECT_EQ(Mask(ImageView<int16>(3, 1), box(1, 0, 4, 1)).reduce().bbox.max().x(), 4);
  EXPECT_EQ(Mask(ImageView<int16>(4, 1), box(1, 0, 5, 1)).reduce().bbox.max().x(), 4);
}

TEST(PositionedImage, ReduceEqualsTheLibraryConvolutionForEveryParity) {
  unsigned seed = 1;
  // The boxes mix even and odd minima, negative coordinates and a single pixel.
  for (BBox2i b : {box(0, 0, 17, 9), box(1, 3, 12, 20), box(-5, -4, 6, 7), box(-6, 2, -1, 3), box(3, 3, 4, 4)}) {
    Level in(random_level(b.width(), b.height(), seed++), b);
    Level got = in.reduce(), want = reference_reduce(in);
    ASSERT_EQ(got.bbox, want.bbox) << b;
    for (int y = 0; y < got.image.rows(); ++y)
      for (int x = 0; x < got.image.cols(); ++x) ASSERT_EQ(got.image(x, y), want.image(x, y)) << b << x << "," << y;
    // Rounding halves toward +infinity keeps a constant constant inside.
  }
  ImageView<int16> c(20, 20);
  vw::fill(c, int16(-77));
  Mask rc = Mask(c, box(0, 0, 20, 20)).reduce();
  // Pixel (5, 5) is far from the zero padding, and the taps sum to exactly 1.
  EXPECT_EQ(rc.image(5, 5), -77);
}

// Fine minus the expansion of coarse as the rule states it, with the rim
// taken from the library's own bilinear resampling.
ImageView<Px16> reference_subtract(Level const& fine, Level const& coarse) {
  ImageView<Px16> out = fine.image.copy();
  // This bilinear ×2 copy of coarse supplies the expected values on the rim, where the 2×2 rule
  // does not apply.
  ImageView<Px16> doubled = vw::resample(coarse.image, 2.0);
  auto half = [](int v) { return v / 2; };
  // The interior is the range of coarse indices i whose pair i, i+1 lies inside coarse and whose
  // doubled positions stay inside fine.
  const int ix0 = std::max(half(fine.bbox.min().x() + 1), coarse.bbox.min().x());
  const int ix1 = std::min(half(fine.bbox.max().x() - 1), coarse.bbox.max().x() - 1);
  const int iy0 = std::max(half(fine.bbox.min().y() + 1), coarse.bbox.min().y());
  const int iy1 = std::min(half(fine.bbox.max().y() - 1), coarse.bbox.max().y() - 1);
  for (int Y = fine.bbox.min().y(); Y < fine.bbox.max().y(); ++Y)
    for (int X = fine.bbox.min().x(); X < fine.bbox.max().x(); ++X) {
      Px16& p = out(X - fine.bbox.min().x(), Y - fine.bbox.min().y());
      // The shift rounds toward minus infinity, so negative coordinates map to the coarse pixel
      // below, unlike / 2.
      const int i = X >> 1, j = Y >> 1;
      const bool inside = ix0 < ix1 && iy0 < iy1 && i >= ix0 && i < ix1 && j >= iy0 && j < iy1;
      for (int ch = 0; ch < 4; ++ch) {
        int e = 0;
        if (inside) {
          auto c = [&](int a, int b) { return int(coarse.image(a - coarse.bbox.min().x(), b - coarse.bbox.min().y())[ch]); };
          const int a = c(i, j), b = c(i + 1, j), d = c(i, j + 1), f = c(i + 1, j + 1);
          // Even X and Y take the coarse sample. Odd X or Y averages two neighbours, and both odd
          // averages four, with C++ integer division rounding toward zero.
          e = (X & 1) ? ((Y & 1) ? (a + b + d + f) / 4 : (a + b) / 2) : ((Y & 1) ? (a + d) / 2 : a);
        } else {
          // On the rim, values come from the doubled image offset by twice coarse's minimum.
          // Outside it e stays 0, so the fine pixel is unchanged.
          const int u = X - 2 * coarse.bbox.min().x(), v = Y - 2 * coarse.bbox.min().y();
          if (u >= 0 && v >= 0 && u < doubled.cols() && v < doubled.rows()) e = doubled(u, v)[ch];
        }
        p[ch] = int16(p[ch] - e);
      }
    }
  return out;
}

TEST(PositionedImage, SubtractExpandedFollowsTheInteriorAndRimRules) {
  unsigned seed = 40;
  for (BBox2i b : {box(0, 0, 16, 12), box(1, 3, 14, 20), box(-5, -4, 6, 7), box(2, 2, 5, 4)}) {
    Level fine(random_level(b.width(), b.height(), seed++), b);
    Level coarse = fine.reduce();
    // The coarse content is replaced with unrelated random values, so only the box comes from
    // reduce.
    coarse.image = random_level(coarse.image.cols(), coarse.image.rows(), seed++);
    ImageView<Px16> want = reference_subtract(fine, coarse);
    fine.subtract_expanded(coarse);
    for (int y = 0; y < want.rows(); ++y)
      for (int x = 0; x < want.cols(); ++x) ASSERT_EQ(fine.image(x, y), want(x, y)) << b << " " << x << "," << y;
  }
  // A constant coarse image covering the doubled footprint lowers every
  // fine pixel by exactly that constant.
  Level fine(ImageView<Px16>(9, 7), box(3, 1, 12, 8));
  vw::fill(fine.image, Px16(100, 200, 300, 400));
  ImageView<Px16> c(8, 8);
  vw::fill(c, Px16(10, 20, 30, 40));
  fine.subtract_expanded(Level(c, box(0, 0, 8, 8)));
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(fine.image(x, y), Px16(90, 180, 270, 360));
}

TEST(PositionedImage, ScaleByMask) {
  Level level(ImageView<Px16>(6, 4), box(0, 0, 6, 4));
  vw::fill(level.image, Px16(-1000, 2000, 3001, 16384));
  ImageView<int16> m(4, 4);
  vw::fill(m, int16(kScale));
  m(1, 1) = 0;
  m(2, 1) = kScale / 4;
  // The mask box starts at x = 2, so level columns 0 and 1 lie outside and become 0. Mask (1, 1)
  // is level (4, 1)... rather, mask (1, 1) is level (3, 1) with weight 0, and mask (2, 1) is level
  // (4, 1) with a quarter weight.
  level.scale(Mask(m, box(2, 0, 6, 4)), kScale);
  EXPECT_EQ(level.image(0, 0), Px16(0, 0, 0, 0));  // outside the mask's box
  EXPECT_EQ(level.image(1, 3), Px16(0, 0, 0, 0));
  EXPECT_EQ(level.image(2, 0), Px16(-1000, 2000, 3001, 16384));  // weight 1
  EXPECT_EQ(level.image(3, 1), Px16(0, 0, 0, 0));                // weight 0
  EXPECT_EQ(level.image(4, 1), Px16(-250, 500, 750, 4096));     // truncating toward zero
  // A scale that is not a power of two divides the same way.
  Level odd(ImageView<Px16>(1, 1), box(0, 0, 1, 1));
  odd.image(0, 0) = Px16(-7, 7, 10, 3);
  ImageView<int16> m3(1, 1);
  m3(0, 0) = 1;
  // With weight 1 of 3: −7/3 → −2, 7/3 → 2, 10/3 → 3, 3/3 → 1, all truncated toward zero.
  odd.scale(Mask(m3, box(0, 0, 1, 1)), 3);
  EXPECT_EQ(odd.image(0, 0), Px16(-2, 2, 3, 1));
}

TEST(PositionedImage, AddToAndOver) {
  ImageView<Px8> dest(4, 4);
  vw::fill(dest, Px8(10, 20, 30, 40));
  ImageView<Px8> src(2, 2);
  src(0, 0) = Px8(200, 100, 50, 255);
  src(1, 0) = Px8(1, 2, 3, 0);
  src(0, 1) = Px8(5, 5, 5, 5);
  // The piece covers [11, 13) × [21, 23). With dest placed at (10, 20) it lands on dest (1, 1) to
  // (2, 2); placed at (0, 0) it misses dest entirely.
  vw::mosaic::PositionedImage<Px8> piece(src, box(11, 21, 13, 23));
  piece.addto(dest, 0, 0, true);  // no overlap
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dest(x, y), Px8(10, 20, 30, 40));
  piece.addto(dest, 10, 20, true);
  EXPECT_EQ(dest(1, 1), Px8(200, 100, 50, 255));  // opaque replaces
  // With alpha 0, the colour is added to dest (10 + 1, 20 + 2, 30 + 3) and dest's alpha 40 stays.
  EXPECT_EQ(dest(2, 1), Px8(11, 22, 33, 40));     // transparent adds its colour
  EXPECT_EQ(dest(3, 3), Px8(10, 20, 30, 40));

  ImageView<Px16> acc(3, 1);
  // acc's origin is (4, 5) and both levels start at x = 5, so acc column 0 is never written.
  Level(random_level(2, 1, 7), box(5, 5, 7, 6)).addto(acc, 4, 5, false);
  Level(ImageView<Px16>(2, 1), box(5, 5, 7, 6)).addto(acc, 4, 5, false);
  EXPECT_EQ(acc(0, 0), Px16());
}

TEST(MemoryImageComposite, NothingAddedCollapsesToTransparent) {
  // 4 levels over a 37 × 25 box with no sources collapse to all-zero pixels.
  Composite composite(4, box(3, 5, 40, 30), kScale);
  ImageView<Px8> out;
  composite.collapse_pyramid(out);
  ASSERT_EQ(out.cols(), 37);
  ASSERT_EQ(out.rows(), 25);
  for (int y = 0; y < out.rows(); ++y)
    for (int x = 0; x < out.cols(); ++x) ASSERT_EQ(out(x, y), Px8());
}

TEST(MemoryImageComposite, ConstantsComeBackOneLowerExceptTheEnds) {
  // A source reaching well beyond the output box.
  for (int v : {0, 1, 2, 100, 128, 254, 255}) {
    // The source spans [−20, 76) × [−20, 60), well past the output's [0, 50) × [0, 40), so no
    // source edge falls inside.
    ImageView<Px8> out = blend({{constant_picture(96, 80, uint8(v)), constant_mask(96, 80, 255), Vector2i(-20, -20)}},
                               box(0, 0, 50, 40), 4);
    const int want = (v == 0 || v == 255) ? v : v - 1;
    for (int y = 0; y < out.rows(); ++y)
      for (int x = 0; x < out.cols(); ++x)
        ASSERT_EQ(out(x, y), Px8(uint8(want), uint8(want), uint8(want), 255)) << v << " at " << x << "," << y;
  }
}

TEST(MemoryImageComposite, StepMaskBlendsTwoConstantsWithoutASeam) {
  const int w = 128, h = 32;
  ImageView<uint8> left(w, h), right(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The masks are complementary halves split at x = 64.
      left(x, y) = x < w / 2 ? 255 : 0;
      right(x, y) = x < w / 2 ? 0 : 255;
    }
  ImageView<Px8> out = blend({{constant_picture(w, h, 40), left, Vector2i(0, 0)},
                              {constant_picture(w, h, 220), right, Vector2i(0, 0)}},
                             box(0, 0, w, h), 5);
  const int y = h / 2;
  // Two pixels from each end, the result is the constant less one, as for the constant sources
  // above.
  EXPECT_EQ(out(2, y).r(), 39);
  EXPECT_EQ(out(w - 3, y).r(), 219);
  int largest_step = 0;
  for (int x = 1; x < w; ++x) {
    ASSERT_GE(out(x, y).r(), out(x - 1, y).r()) << x;  // monotonic
    largest_step = std::max(largest_step, out(x, y).r() - out(x - 1, y).r());
    ASSERT_EQ(out(x, y).a(), 255);
  }
  // The 180-level step spreads over many pixels instead of one seam.
  EXPECT_LT(largest_step, 40);
  // A few pixels from the split, neither constant has taken over yet.
  EXPECT_GT(out(w / 2 - 4, y).r(), 45);
  EXPECT_LT(out(w / 2 + 3, y).r(), 215);
}

TEST(MemoryImageComposite, ComplementaryMasksOfOnePictureGiveThePictureItself) {
  const int w = 70, h = 45;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> d(0, 255);
  ImageView<Px8> picture(w, h);
  ImageView<uint8> a(w, h), b(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8 v = uint8(d(rng));
      picture(x, y) = Px8(v, uint8(255 - v), uint8(v / 2), 255);
      // The masks split the picture along x + y = 60, with b the complement of a. Blending the two
      // halves must match the whole within one level per channel.
      a(x, y) = (x + y) < 60 ? 255 : 0;
      b(x, y) = uint8(255 - a(x, y));
    }
  ImageView<Px8> whole = blend({{picture, constant_mask(w, h, 255), Vector2i(0, 0)}}, box(0, 0, w, h), 4);
  ImageView<Px8> split = blend({{picture, a, Vector2i(0, 0)}, {picture, b, Vector2i(0, 0)}}, box(0, 0, w, h), 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) ASSERT_LE(std::abs(whole(x, y)[c] - split(x, y)[c]), 1) << x << "," << y;
}

TEST(MemoryImageComposite, UncoveredFullResolutionPixelsStayTransparent) {
  ImageView<uint8> m = constant_mask(40, 40, 255);
  // A zero-weight column yields a transparent column, while its neighbour is opaque, so output
  // alpha follows the full-resolution weight.
  for (int y = 0; y < 40; ++y) m(20, y) = 0;  // a one-pixel gap in the weight
  ImageView<Px8> out = blend({{constant_picture(40, 40, 90), m, Vector2i(0, 0)}}, box(0, 0, 40, 40), 4);
  EXPECT_EQ(out(20, 10), Px8());
  EXPECT_EQ(out(19, 10).a(), 255);
}

TEST(MemoryImageComposite, ReplacedCoarsestLevelIsNormalisedByItsAlpha) {
  Composite composite(3, box(0, 0, 1024, 1024), kScale);
  // At three levels a 1024 box gives 1024, 513 and 257, as in PyramidBoxes.
  ASSERT_EQ(composite.level_bboxes()[2].width(), 257);
  ImageView<Px8> coarse = constant_picture(257, 257, 100);
  composite.replace_pyramid_level(2, coarse);
  ImageView<Px8> out;
  composite.collapse_pyramid(out);
  // No full-resolution weight: alpha comes from level 0 alone.
  EXPECT_EQ(out(500, 500), Px8());
}

TEST(MemoryImageCompositeDeathTest, ReplacementOfTheWrongSizeStops) {
  // A 1000-pixel box at three levels has no 257-wide level 2, so the size check stops the program.
  EXPECT_EXIT(
      {
        Composite composite(3, box(0, 0, 1000, 1000), kScale);
        composite.replace_pyramid_level(2, constant_picture(257, 257, 1));
      },
      testing::ExitedWithCode(1), "image.cols\\(\\) == m_output_pyramid");
}

}  // namespace

namespace {

using vw::ImageViewRef;
using Fast = vw::mosaic::FastImageComposite<>;

// Each test gets its own directory named by process id and test name, with a "temporary" folder
// for masks. The global cache's maximum size is saved here and restored in TearDown because tests
// resize it.
class FastImageCompositeTest : public testing::Test {
protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() /
            ("fic_test_" + std::to_string(::getpid()) + "_" + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(m_dir / "temporary");
    m_cache_size = vw::vw_system_cache().max_size();
  }
  void TearDown() override {
    vw::vw_system_cache().resize(m_cache_size);
    std::filesystem::remove_all(m_dir);
  }
  // Mask i is expected at temporary/mask.<i>.png.
  std::string mask_name(int i) const { return (m_dir / "temporary" / ("mask." + std::to_string(i) + ".png")).string(); }
  ImageView<uint8> read_mask(int i) const {
    ImageView<uint8> m;
    vw::read_image(m, mask_name(i));
    return m;
  }

  std::filesystem::path m_dir;
  std::size_t m_cache_size = 0;
};

// A picture with smooth colour and a little texture, opaque inside an
// inset of `margin` transparent pixels.
ImageView<Px8> textured(int cols, int rows, unsigned seed, int margin = 0) {
  // Colour depends on the seed and position plus ±12 noise, so sources differ. The margin stays
  // fully transparent.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  ImageView<Px8> im(cols, rows);
  for (int y = margin; y < rows - margin; ++y)
    for (int x = margin; x < cols - margin; ++x) {
      auto ch = [&](int base) { return uint8(std::clamp(base + noise(rng), 0, 255)); };
      im(x, y) = Px8(ch(40 + int(seed) * 50 + x / 4), ch(200 - y / 2), ch(int(seed) * 30 + (x + y) / 8), 255);
    }
  return im;
}

TEST_F(FastImageCompositeTest, MasksAreNamedPerSourceAndTiesGoToTheHigherIndex) {
  // Sources 0 and 1 coincide (equal distances everywhere); source 2 lies
  // apart; source 3 has a transparent hole.
  Fast composite(kScale);
  // Source a is inserted twice at one place, so the two are equally distant everywhere. hole has
  // one transparent pixel at (5, 5).
  ImageView<Px8> a = constant_picture(12, 8, 10), hole = constant_picture(10, 10, 30);
  hole(5, 5) = Px8();
  composite.insert(ImageViewRef<Px8>(a), 0, 0, mask_name(0));
  composite.insert(ImageViewRef<Px8>(a), 0, 0, mask_name(1));
  composite.insert(ImageViewRef<Px8>(constant_picture(6, 6, 20)), 40, 0, mask_name(2));
  composite.insert(ImageViewRef<Px8>(hole), 60, 20, mask_name(3));
  composite.prepare();
  ImageView<uint8> m0 = read_mask(0), m1 = read_mask(1), m2 = read_mask(2), m3 = read_mask(3);
  ASSERT_EQ(m0.cols(), 12);
  ASSERT_EQ(m0.rows(), 8);
  // In the tie, the later source 1 takes every pixel and source 0 none.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) {
      ASSERT_EQ(m0(x, y), 0) << x << "," << y;
      ASSERT_EQ(m1(x, y), 255) << x << "," << y;
    }
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(m2(x, y), 255);  // alone: its edge pixels too
  EXPECT_EQ(m3(5, 5), 0);                                  // its transparent pixel
  EXPECT_EQ(m3(0, 0), 255);

  // Reversed insertion: the tie now goes the other way.
  Fast reversed(kScale);
  ImageView<Px8> b = constant_picture(12, 8, 10);
  reversed.insert(ImageViewRef<Px8>(b), 0, 0, mask_name(5));
  reversed.insert(ImageViewRef<Px8>(b), 0, 0, mask_name(6));
  reversed.prepare();
  // With mask 6 inserted second, it again wins the tie.
  EXPECT_EQ(read_mask(5)(6, 4), 0);
  EXPECT_EQ(read_mask(6)(6, 4), 255);
}

TEST_F(FastImageCompositeTest, MasksPartitionTheCoveredPixels) {
  Fast composite(kScale);
  const Vector2i at[] = {{0, 0}, {30, 5}, {12, 22}};
  // Three 50 × 40 sources with a 3-pixel transparent margin overlap each other.
  for (int i = 0; i < 3; ++i) composite.insert(ImageViewRef<Px8>(textured(50, 40, unsigned(i), 3)), at[i].x(), at[i].y(), mask_name(i));
  composite.prepare();
  ImageView<int> owners(80, 62), covered(80, 62);
  for (int i = 0; i < 3; ++i) {
    ImageView<uint8> m = read_mask(i);
    ImageView<Px8> src = textured(50, 40, unsigned(i), 3);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 50; ++x) {
        // owners counts the masks claiming each panorama pixel, and covered marks where some
        // source is opaque. Each covered pixel needs exactly one owner, uncovered pixels none, and
        // masks must be only 0 or 255.
        owners(x + at[i].x(), y + at[i].y()) += m(x, y) == 255;
        covered(x + at[i].x(), y + at[i].y()) += src(x, y).a() != 0;
        ASSERT_TRUE(m(x, y) == 0 || m(x, y) == 255);
      }
  }
  for (int y = 0; y < 62; ++y)
    for (int x = 0; x < 80; ++x) ASSERT_EQ(owners(x, y), covered(x, y) ? 1 : 0) << x << "," << y;
}

TEST_F(FastImageCompositeTest, PrepareTranslatesAndCountsLevels) {
  Fast composite(kScale);
  // In draft mode, prepare() places the sources and counts levels but writes no masks.
  composite.set_draft_mode(true);
  ImageView<Px8> big = constant_picture(1200, 800, 5);
  composite.insert(ImageViewRef<Px8>(big), 100, 50, mask_name(0));
  composite.insert(ImageViewRef<Px8>(big), 900, 50, mask_name(1));
  composite.prepare();
  EXPECT_EQ(composite.nlevel(), 10);
  // The union's minimum (100, 50) is subtracted, so the sources sit at x = 0 and x = 800, and the
  // union is 2000 × 800.
  EXPECT_EQ(composite.bboxes()[0], box(0, 0, 1200, 800));
  EXPECT_EQ(composite.bboxes()[1], box(800, 0, 2000, 800));
  EXPECT_EQ(composite.cols(), 2000);
  EXPECT_EQ(composite.rows(), 800);
  EXPECT_FALSE(std::filesystem::exists(mask_name(0)));  // draft mode writes no mask
}

TEST_F(FastImageCompositeTest, DraftPaintsInInsertionOrder) {
  Fast composite(kScale);
  composite.set_draft_mode(true);
  ImageView<Px8> half = constant_picture(10, 10, 200);
  for (int y = 0; y < 10; ++y)
    for (int x = 5; x < 10; ++x) half(x, y) = Px8();
  composite.insert(ImageViewRef<Px8>(constant_picture(10, 10, 50)), 0, 0, mask_name(0));
  composite.insert(ImageViewRef<Px8>(half), 3, 0, mask_name(1));
  composite.prepare();
  // half, placed at x = 3, is opaque over x 3 to 7 and transparent from 8 to 12.
  ImageView<Px8> out = composite.draft_patch(box(0, 0, 20, 10));
  EXPECT_EQ(out(1, 1), Px8(50, 50, 50, 255));
  EXPECT_EQ(out(4, 1), Px8(200, 200, 200, 255));  // the later opaque source wins
  EXPECT_EQ(out(9, 1), Px8(50, 50, 50, 255));     // its transparent part shows the earlier
  EXPECT_EQ(out(15, 1), Px8());
  // A box beyond every source yields transparent pixels.
  EXPECT_EQ(composite.draft_patch(box(100, 100, 110, 105))(0, 0), Px8());
}

TEST_F(FastImageCompositeTest, PatchesBlendedOnDemandEqualTheWholeBlend) {
  Fast composite(kScale);
  const Vector2i at[] = {{-20, 10}, {60, 0}, {20, 70}};
  for (int i = 0; i < 3; ++i)
    composite.insert(ImageViewRef<Px8>(textured(120, 100, unsigned(i), 2)), at[i].x(), at[i].y(), mask_name(i));
  composite.prepare();
  ASSERT_EQ(composite.nlevel(), 7);
  const BBox2i all(0, 0, composite.cols(), composite.rows());
  ImageView<Px8> whole = composite.blend_patch(all);

  // The empty corner and the covered interior.
  EXPECT_EQ(whole(all.width() - 1, all.height() - 1), Px8());
  EXPECT_EQ(whole(50, 50).a(), 255);

  // The same through block rasterisation on three threads, with a cache
  // too small for all pyramids, so that some are evicted and regenerated.
  std::size_t pyramid = std::size_t(120 * 100 * 10 * 4 / 3);
  vw::vw_system_cache().resize(2 * pyramid);
  // Odd 37 × 29 tiles on three threads cut across source and level boundaries.
  vw::BlockRasterizeView<Fast> view(composite, 37, 29, 3, nullptr);
  ImageView<Px8> patched(all.width(), all.height());
  vw::rasterize_region(view, patched, 0, 0);
  EXPECT_LE(vw::vw_system_cache().size(), vw::vw_system_cache().max_size());
  for (int y = 0; y < all.height(); ++y)
    for (int x = 0; x < all.width(); ++x) ASSERT_EQ(patched(x, y), whole(x, y)) << x << "," << y;

  // Blending a box again after every pyramid was dropped gives the same.
  vw::vw_system_cache().resize(0);
  ImageView<Px8> again = composite.blend_patch(box(30, 40, 90, 100));
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) ASSERT_EQ(again(x, y), whole(x + 30, y + 40));
  EXPECT_EQ(composite.blend_patch(box(500, 500, 520, 510))(3, 3), Px8());
}

TEST_F(FastImageCompositeTest, MemoryStaysWithinTheCache) {
  Fast composite(kScale);
  for (int i = 0; i < 6; ++i)
    composite.insert(ImageViewRef<Px8>(textured(100, 80, unsigned(i))), 70 * i, (i % 2) * 30, mask_name(i));
  composite.prepare();
  // The cache holds about three of six pyramids. Its size is checked after each 64-column strip.
  const std::size_t budget = 3 * std::size_t(100 * 80 * 10 * 4 / 3);
  vw::vw_system_cache().resize(budget);
  for (int x = 0; x < composite.cols(); x += 64) {
    composite.blend_patch(box(x, 0, std::min(x + 64, composite.cols()), composite.rows()));
    ASSERT_LE(vw::vw_system_cache().size(), budget) << x;
  }
}

TEST_F(FastImageCompositeTest, TooSmallSourceIsRefusedWithAMessage) {
  Fast composite(kScale);
  // A 1-pixel-wide source makes prepare() throw before any mask is written, so mask 0 does not
  // exist either.
  composite.insert(ImageViewRef<Px8>(constant_picture(200, 200, 1)), 0, 0, mask_name(0));
  composite.insert(ImageViewRef<Px8>(constant_picture(1, 50, 1)), 0, 0, mask_name(1));
  EXPECT_THROW(composite.prepare(), vw::ArgumentErr);
  EXPECT_FALSE(std::filesystem::exists(mask_name(0)));
}

TEST_F(FastImageCompositeTest, UnwritableMaskIsReported) {
  Fast composite(kScale);
  // The mask's folder is never created, so prepare() must report the failed write as an exception.
  composite.insert(ImageViewRef<Px8>(constant_picture(20, 20, 1)), 0, 0,
                   (m_dir / "missing-folder" / "mask.0.png").string());
  EXPECT_THROW(composite.prepare(), std::exception);
}

}  // namespace
