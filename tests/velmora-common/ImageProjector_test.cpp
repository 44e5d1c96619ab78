/*
 * Tests the image projector's pieces and then whole renders. The pieces are cutting an output box
 * into 16-pixel blocks, clamping a box's width, 2x2 binning, bilinear sampling over a zero edge
 * (one position at a time and a whole row at once), and the premultiplied photometric step with
 * vignetting before exposure. The render fixture builds a picture from a known smooth panorama
 * through a known rotation and writes it to a fresh temporary directory in SetUp, which TearDown
 * removes. Each render test then builds an ImageProjector with a cache, a subsample factor and a
 * width cap, and compares its output with that panorama.
 */
#include "velmora-common/ImageProjector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>
#include <vector>

#include <vw/FileIO/ImageIO.h>

namespace fs = std::filesystem;
using vw::BBox2i;
using vw::Vector2;
using vw::Vector2i;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Blocks come row by row, left to right: a 40x20 box at (5,7) gives columns 5, 21, 37 (the last
// 45-37 = 8 wide) and rows 7, 23 (the last 27-23 = 4 high); a zero-width box gives no callback at
// all.
TEST(ImageProjectorBlocks, BoxIsCutIntoBlocksOf16) {
  std::vector<BBox2i> blocks;
  for_each_projection_block(BBox2i(5, 7, 40, 20),
                            [&](int x0, int y0, int x1, int y1) { blocks.emplace_back(Vector2i(x0, y0), Vector2i(x1, y1)); });
  const std::vector<BBox2i> expected = {BBox2i(5, 7, 16, 16), BBox2i(21, 7, 16, 16), BBox2i(37, 7, 8, 16),
                                        BBox2i(5, 23, 16, 4), BBox2i(21, 23, 16, 4), BBox2i(37, 23, 8, 4)};
  EXPECT_EQ(blocks, expected);
  int n = 0;
  for_each_projection_block(BBox2i(3, 3, 0, 10), [&](int, int, int, int) { ++n; });
  EXPECT_EQ(n, 0);
}

TEST(ImageProjectorBounds, WideBoxIsClampedAroundItsMiddle) {
  EXPECT_EQ(clamp_output_width(BBox2i(Vector2i(100, 5), Vector2i(1100, 50)), 901),
            BBox2i(Vector2i(149, 5), Vector2i(1050, 50)));
  EXPECT_EQ(clamp_output_width(BBox2i(Vector2i(100, 5), Vector2i(1100, 50)), 1000),
            BBox2i(Vector2i(100, 5), Vector2i(1100, 50)));
}

// A 5x3 image bins to 2x1, so the odd last column and row are dropped; render comparisons below
// count alpha 254 or more as fully covered for this reason.
TEST(ImageProjectorBinning, OddEdgesDroppedAndOpaqueAlphaBecomes254) {
  vw::ImageView<PixelRGBA8> img(5, 3);
  vw::fill(img, PixelRGBA8(10, 20, 30, 255));
  const auto out = bin_subsample(img);
  ASSERT_EQ(out.cols(), 2);
  ASSERT_EQ(out.rows(), 1);
  EXPECT_EQ(out(0, 0), PixelRGBA8(10, 20, 30, 254));
  EXPECT_EQ(out(1, 0), PixelRGBA8(10, 20, 30, 254));
}

// The direct bilinear sampler equals the library kernel over a zero edge
// extension everywhere, inside and across the border.
TEST(ImageProjectorSampling, DirectBilinearMatchesTheLibraryKernel) {
  vw::ImageView<PixelRGBA8> img(6, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) img(x, y) = PixelRGBA8(vw::uint8(40 * x), vw::uint8(50 * y), vw::uint8(7 * x * y), 255);
  // The reference is the library kernel over an image extended with zeros.
  const auto ext = vw::edge_extend(img, vw::ZeroEdgeExtension());
  vw::BilinearInterpolation bilinear;
  for (double y = -1.7; y < 6.2; y += 0.23)
    for (double x = -1.9; x < 7.1; x += 0.29)
      ASSERT_EQ(internal::sample_zero_extended(bilinear, img, x, y), bilinear(ext, x, y)) << x << "," << y;
  // At whole positions the sampler returns the pixel itself; half a pixel outside the left edge
  // blends with zero, so alpha 255 becomes 128; a whole pixel outside gives a fully transparent
  // pixel.
  EXPECT_EQ(internal::sample_zero_extended(bilinear, img, 2.0, 3.0), img(2, 3));
  EXPECT_EQ(internal::sample_zero_extended(bilinear, img, -0.5, 2.0).a(), 128);
  EXPECT_EQ(internal::sample_zero_extended(bilinear, img, -1.0, 2.0), PixelRGBA8());

  // The row sampler (the bilinear one works on whole pixels at once) gives
  // what sampling position by position gives, inside, across the border and
  // far outside.
  vw::ImageView<PixelRGBA8> translucent(9, 7);
  // A fixed seed keeps the translucent picture the same on every run; each colour channel stays at
  // or below its alpha, as premultiplied pixels require, and column 4 is forced opaque.
  std::srand(3);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) {
      const int a = x == 4 ? 255 : std::rand() % 256;
      translucent(x, y) = PixelRGBA8(vw::uint8(std::rand() % (a + 1)), vw::uint8(std::rand() % (a + 1)),
                                     vw::uint8(std::rand() % (a + 1)), vw::uint8(a));
    }
  std::vector<double> xs, ys;
  for (double y = -1.3; y < 8.4; y += 0.173)
    for (double x = -1.6; x < 10.2; x += 0.311) {
      xs.push_back(x);
      ys.push_back(y);
    }
  // A NaN column and a huge negative row lie outside the sampling range, where the row sampler
  // must give a transparent pixel, as in_sampling_range decides below.
  xs.push_back(std::nan(""));
  ys.push_back(2.0);
  xs.push_back(3.0);
  ys.push_back(-1e300);
  std::vector<PixelRGBA8> sampled(xs.size());
  internal::sample_row(bilinear, translucent, xs.data(), ys.data(), int(xs.size()), sampled.data());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const PixelRGBA8 one = internal::in_sampling_range(xs[i], ys[i])
                               ? internal::sample_zero_extended(bilinear, translucent, xs[i], ys[i])
                               : PixelRGBA8();
    ASSERT_EQ(sampled[i], one) << xs[i] << "," << ys[i];
  }

  // A block whose corners map nowhere (a direction the camera cannot see)
  // renders transparent instead of indexing with an overflowed integer.
  vw::ImageView<PixelRGBA8> out(4, 4);
  const double nan = std::nan("");
  approximate_project_helper(Vector2(nan, 1), Vector2(1e30, 1), Vector2(2, -1e300), Vector2(2, 2), img, bilinear,
                             PhotometricStep(), 0, 0, 4, 4, Vector2i(0, 0), out);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(out(x, y).a(), 0) << x << "," << y;
}

// The exposure change sees straight colour, so a brightened edge pixel keeps
// its colour within its alpha; vignetting comes first when both are on.
TEST(ImageProjectorPhotometric, ExposureOnStraightColourAndFixedOrder) {
  // Doubles each colour channel, clamped at 255, and leaves alpha alone.
  auto doubled = [](PixelRGBA8 const& p) {
    PixelRGBA8 q = p;
    for (int c = 0; c < 3; ++c) q[c] = vw::uint8(std::min(255, 2 * p[c]));
    return q;
  };
  // (100,30,0,128) unpremultiplies to about (199,60,0), doubles to (255,120,0) after the clamp,
  // and multiplies back by 128/255 to (128,60,0); zero alpha stays zero, and an opaque pixel is
  // simply doubled.
  EXPECT_EQ(change_premultiplied(PixelRGBA8(100, 30, 0, 128), doubled), PixelRGBA8(128, 60, 0, 128));
  EXPECT_EQ(change_premultiplied(PixelRGBA8(0, 0, 0, 0), doubled), PixelRGBA8(0, 0, 0, 0));
  EXPECT_EQ(change_premultiplied(PixelRGBA8(50, 60, 70, 255), doubled), PixelRGBA8(100, 120, 140, 255));

  PhotometricStep both;
  both.vignette = [](PixelRGBA8* pixels, float const* r2, int n) {
    for (int i = 0; i < n; ++i)
      if (r2[i] > 0.5f) pixels[i][0] = 100;
  };
  both.change_exposure = [](PixelRGBA8 const& p) {
    PixelRGBA8 q = p;
    q[0] = vw::uint8(p[0] + 10);
    return q;
  };
  // With r2 = 1 the vignette sets red to 100 and exposure then adds 10, giving 110, which shows
  // the vignette runs first; with r2 = 0 the vignette does nothing and red becomes 7+10 = 17.
  EXPECT_EQ(both.apply(PixelRGBA8(7, 7, 7, 255), 1.0f), PixelRGBA8(110, 7, 7, 255));
  EXPECT_EQ(both.apply(PixelRGBA8(7, 7, 7, 255), 0.0f), PixelRGBA8(17, 7, 7, 255));
  // The row form must give what apply gives per pixel, including the translucent third pixel,
  // which goes through the premultiplied change.
  PixelRGBA8 row[3] = {PixelRGBA8(7, 7, 7, 255), PixelRGBA8(7, 7, 7, 255), PixelRGBA8(20, 30, 40, 128)};
  const float r2[3] = {1.0f, 0.0f, 0.0f};
  both.apply_row(row, r2, 3);
  EXPECT_EQ(row[0], PixelRGBA8(110, 7, 7, 255));
  EXPECT_EQ(row[1], PixelRGBA8(17, 7, 7, 255));
  EXPECT_EQ(row[2], change_premultiplied(PixelRGBA8(20, 30, 40, 128), both.change_exposure));
}

// The stitcher's corrector and adjuster plugged in: an identity curve
// leaves pixels alone, a brightening of one stop keeps an edge pixel's
// colour within its alpha.
TEST(ImageProjectorPhotometric, StepFromTheStitchersCorrectorAndAdjuster) {
  // Two zero coefficients make a flat curve, so the vignette-only step below leaves pixels as they
  // are.
  vw::math::Vector<double, 0> none(2);
  none[0] = 0;
  none[1] = 0;
  const VignetteCurve flat(none);
  auto corrector = std::make_shared<VignetteCorrector>(nullptr, flat);
  const PhotometricStep vignette_only = make_photometric_step(corrector, nullptr, nullptr);
  EXPECT_TRUE(bool(vignette_only.vignette));
  EXPECT_FALSE(bool(vignette_only.change_exposure));
  EXPECT_EQ(vignette_only.apply(PixelRGBA8(0, 0, 0, 0), 0.7f), PixelRGBA8(0, 0, 0, 0));
  EXPECT_EQ(vignette_only.apply(PixelRGBA8(90, 80, 70, 255), 0.7f), PixelRGBA8(90, 80, 70, 255));

  // The process id in the directory name keeps parallel test runs apart.
  const fs::path dir = fs::temp_directory_path() / ("projector_response_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream f(dir / "response.txt");
    for (int v = 0; v <= 255; ++v) f << "0 " << v << " " << v + 1 << "\n";  // radiance v + 1: a linear camera
  }
  ExposureAdjuster adjuster;
  adjuster.load_camera_response_curve((dir / "response.txt").string());
  // The directory is removed right after loading, so the adjuster must hold the curve in memory by
  // then.
  fs::remove_all(dir);
  // Global offset 1 with a per-picture offset of 0 gives the one-stop brightening checked below.
  adjuster.set_global_offset(1.0f);
  auto picture = std::make_shared<VelmoraStitcherImage>("p.jpg");
  adjuster.m_image_offset[picture] = 0.0f;
  const PhotometricStep exposure_only = make_photometric_step(nullptr, &adjuster, picture);
  EXPECT_FALSE(bool(exposure_only.vignette));
  const PixelRGBA8 opaque = exposure_only.apply(PixelRGBA8(100, 100, 100, 255), 0.0f);
  // On an opaque pixel the step equals the adjuster's own change_exposure at offset 1.
  EXPECT_EQ(opaque, adjuster.change_exposure(PixelRGBA8(100, 100, 100, 255), 1.0f));
  const PixelRGBA8 edge = exposure_only.apply(PixelRGBA8(120, 120, 120, 128), 0.0f);
  EXPECT_GT(opaque.r(), 190);  // one stop brighter
  EXPECT_EQ(edge.r(), 128);    // straight 239 brightened past 255, clamped, times alpha
  EXPECT_EQ(edge.a(), 128);
}

// A synthetic picture cut from a known panorama with a known rotation
// renders back into that panorama.
class ImageProjectorRender : public ::testing::Test {
 protected:
  static constexpr int W = 720, H = 360;

  // The panorama, smooth and periodic across the wrap, as a function of the
  // output pixel position.
  static PixelRGBA8 panorama(double x, double y) {
    // Six periods across the width and four down the height are whole numbers, so the colours join
    // smoothly across the wrap; channel values stay within 28 to 228.
    return PixelRGBA8(vw::uint8(std::lround(128 + 100 * std::sin(2 * kPi * 6 * x / W))),
                      vw::uint8(std::lround(128 + 100 * std::cos(2 * kPi * 4 * y / H))), 90, 255);
  }

  void SetUp() override {
    // mkdtemp fills in the XXXXXX of the writable buffer in place.
    std::string tmpl = (fs::temp_directory_path() / "projector_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
    m_projection = std::make_shared<SphericalProjection>(Vector2(W, H));

    RotatedSimpleCameraModel cam;
    cam.pixel_size = Vector2i(240, 160);
    cam.center_pixel = Vector2(120, 80);
    cam.fl_in_pixels = 220;
    const double a = 0.3, b = -0.2;  // a turn about y, then about x
    vw::Matrix3x3 ry, rx;
    ry << std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a);
    rx << 1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b);
    cam.rotation = ry * rx;

    vw::ImageView<PixelRGBA8> pic(240, 160);
    for (int v = 0; v < 160; ++v)
      for (int u = 0; u < 240; ++u) {
        // Each picture pixel takes the panorama colour where its ray lands, so a correct projector
        // must render the panorama back.
        const Vector2 p = m_projection->point_to_pixel(cam.pixel_to_vector(Vector2(u, v)));
        pic(u, v) = panorama(p.x(), p.y());
      }
    const fs::path file = m_dir / "pic.png";
    vw::write_image(file.string(), pic);
    m_image = std::make_shared<VelmoraStitcherImage>(file);
    m_image->m_camera_model = cam;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Mean and largest colour error over the fully covered output pixels.
  static void compare(vw::ImageView<PixelRGBA8> const& out, BBox2i const& box, double& mean, int& worst, int& count) {
    double sum = 0;
    worst = 0;
    count = 0;
    for (int y = 0; y < out.rows(); ++y)
      for (int x = 0; x < out.cols(); ++x) {
        // Partly covered edge pixels are skipped; 254 also admits binned opaque pixels.
        if (out(x, y).a() < 254) continue;
        const PixelRGBA8 e = panorama(box.min().x() + x, box.min().y() + y);
        for (int c = 0; c < 3; ++c) {
          const int d = std::abs(int(out(x, y)[c]) - int(e[c]));
          sum += d;
          worst = std::max(worst, d);
        }
        ++count;
      }
    // With no covered pixel the mean is 1e9, so any mean bound fails.
    mean = count ? sum / (3.0 * count) : 1e9;
  }

  fs::path m_dir;
  std::shared_ptr<Projection> m_projection;
  std::shared_ptr<VelmoraStitcherImage> m_image;
};

TEST_F(ImageProjectorRender, BilinearAndGaussianRenderReproduceThePanorama) {
  vw::Cache cache(4);
  // The cap of 100000 is wide enough that the box is never clamped here.
  ImageProjector projector(m_image, Vector2i(0, 0), m_projection, 1, 100000, PhotometricStep(), cache);
  const BBox2i box = projector.get_bbox();
  ASSERT_GT(box.width(), 100);
  ASSERT_GT(box.height(), 60);
  EXPECT_GT(box.min().x(), 300);  // looking near longitude 0, the middle of the output

  vw::ImageView<PixelRGBA8> out;
  projector.project(out, box, vw::BilinearInterpolation());
  ASSERT_EQ(out.cols(), box.width());
  ASSERT_EQ(out.rows(), box.height());
  double mean;
  int worst, count;
  compare(out, box, mean, worst, count);
  // At least a third of the box must be fully covered, so the error bounds are not met by
  // emptiness.
  EXPECT_GT(count, box.width() * box.height() / 3);
  EXPECT_LT(mean, 1.0);
  EXPECT_LE(worst, 6);
  // Corners of the box lie outside the tilted picture: transparent there.
  EXPECT_EQ(out(0, 0), PixelRGBA8());

  // Gaussian interpolation keeps global state, so init and cleanup bracket its render; the bounds
  // are looser because it smooths.
  vw::GaussianInterpolation::init(0.8f, 2.5f);
  vw::ImageView<PixelRGBA8> smooth;
  projector.project(smooth, box, vw::GaussianInterpolation());
  vw::GaussianInterpolation::cleanup();
  compare(smooth, box, mean, worst, count);
  EXPECT_LT(mean, 2.5);
  EXPECT_LE(worst, 10);
}

TEST_F(ImageProjectorRender, SubsampledSourceAndScaledCopy) {
  vw::Cache cache(4);
  // Subsample 2 halves the camera from 240x160 to 120x80.
  ImageProjector half(m_image, Vector2i(1, 2), m_projection, 2, 100000, PhotometricStep(), cache);
  EXPECT_EQ(half.get_camera()->pixel_size, Vector2i(120, 80));
  // The copy's box is the half-resolution box times 4, and its location is kept.
  auto full = half.create_scaled_copy(4, 1, cache);
  EXPECT_EQ(full->get_bbox(), BBox2i(half.get_bbox().min() * 4, half.get_bbox().max() * 4));
  EXPECT_EQ(full->get_loc(), Vector2i(1, 2));

  // Read at half resolution (binned), the render still matches the panorama.
  vw::ImageView<PixelRGBA8> out;
  const BBox2i box = half.get_bbox();
  half.project(out, box, vw::BilinearInterpolation());
  double mean;
  int worst, count;
  compare(out, box, mean, worst, count);
  EXPECT_GT(count, 100);
  EXPECT_LT(mean, 2.0);
}

TEST_F(ImageProjectorRender, PictureSeeingTheNorthPoleCoversItsRowsUpToThePoleAndTheWholeWidth) {
  // Optical axis straight up (world -y is north).
  m_image->m_camera_model.rotation << 1, 0, 0, 0, 0, -1, 0, 1, 0;
  vw::Cache cache(4);
  ImageProjector up(m_image, Vector2i(0, 0), m_projection, 1, 100000, PhotometricStep(), cache);
  EXPECT_EQ(up.get_bbox().min(), Vector2i(0, 0));
  EXPECT_EQ(up.get_bbox().max().x(), W);
  // A cap of 301 on the 720-wide box keeps the middle: (720-301)/2 = 209.5 rounds down to 209,
  // ending at 510.
  ImageProjector clamped(m_image, Vector2i(0, 0), m_projection, 1, 301, PhotometricStep(), cache);
  EXPECT_EQ(clamped.get_bbox().min().x(), 209);
  EXPECT_EQ(clamped.get_bbox().max().x(), 510);
}

TEST_F(ImageProjectorRender, NudgeMovesEverySample) {
  vw::Cache cache(4);
  ImageProjector projector(m_image, Vector2i(0, 0), m_projection, 1, 100000, PhotometricStep(), cache);
  // Red holds each source pixel's column and green its row, so a sample's colour shows where it
  // was read.
  vw::ImageView<PixelRGBA8> source(240, 160);
  for (int v = 0; v < 160; ++v)
    for (int u = 0; u < 240; ++u) source(u, v) = PixelRGBA8(vw::uint8(u), vw::uint8(v), 0, 255);
  const BBox2i box(Vector2i(360, 170), Vector2i(364, 174));
  vw::ImageView<PixelRGBA8> plain, nudged;
  projector.project_helper(source, plain, box, vw::BilinearInterpolation());
  // A nudge of (3,2) must move every read 3 columns and 2 rows, raising red by 3 and green by 2
  // within rounding.
  projector.set_nudge(Vector2(3, 2));
  projector.project_helper(source, nudged, box, vw::BilinearInterpolation());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_NEAR(nudged(x, y).r(), plain(x, y).r() + 3, 1);
      EXPECT_NEAR(nudged(x, y).g(), plain(x, y).g() + 2, 1);
    }
}

// JPEG pictures come from the reader reduced by at most 8, other files at
// full size; binning makes up the rest of the subsample.
TEST_F(ImageProjectorRender, SourcePictureReachesTheSubsampleByBinning) {
  vw::ImageView<vw::PixelRGB<vw::uint8>> pic(64, 48);
  vw::fill(pic, vw::PixelRGB<vw::uint8>(120, 120, 120));
  struct Case {
    const char* file;
    int subsample;
    int cols, rows, alpha;
  } const cases[] = {{"a.jpg", 8, 8, 6, 255}, {"b.jpg", 16, 4, 3, 254}, {"c.tif", 4, 16, 12, 254}, {"d.tif", 1, 64, 48, 255}};
  for (auto const& c : cases) {
    const fs::path file = m_dir / c.file;
    vw::write_image(file.string(), pic);
    ImageProjector::SourceGenerator gen{std::make_shared<VelmoraStitcherImage>(file), c.subsample};
    const auto src = gen.generate();
    EXPECT_EQ(src->cols(), c.cols) << c.file;
    EXPECT_EQ(src->rows(), c.rows) << c.file;
    EXPECT_EQ((*src)(1, 1).a(), c.alpha) << c.file;
  }
}

TEST_F(ImageProjectorRender, EmptyBoxGivesEmptyImage) {
  vw::Cache cache(4);
  ImageProjector projector(m_image, Vector2i(0, 0), m_projection, 1, 100000, PhotometricStep(), cache);
  vw::ImageView<PixelRGBA8> out(3, 3);
  // An empty box resizes even a preallocated 3x3 output to 0x0.
  projector.project(out, BBox2i(10, 10, 0, 0), vw::BilinearInterpolation());
  EXPECT_EQ(out.cols(), 0);
  EXPECT_EQ(out.rows(), 0);
}

}  // namespace
