/*
 * Tests the diagnostics that a VignetteBlock draws from its cells: one pixel per cell in each
 * error style, a random color table, escaping of PostScript strings, the error image and the
 * PostScript plot of a fit. The error style is the block's last constructor argument, so each case
 * builds its own block. compute_error_pixel takes a cell, an optional curve, an optional color
 * table and a uniform source. The test source `fixed` replays chosen values, so the sample or pair
 * that a pixel shows is picked by the test. plot_fit draws from rand(), so the test seeds it
 * before each plot it compares.
 */
#include "velmora-common/VignetteDiagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>

#include "common/RunProcess.h"
#include "velmora-common/VignetteBlock.h"
#include "velmora-common/VignetteCorrector.h"
#include "support/VignetteScene.h"

namespace fs = std::filesystem;
using vw::BBox2i;
using vw::Vector2i;

namespace {

// The default color lets a test tell samples apart by the RGB they draw. Alpha is fixed at 1.
VignettePoint sample(int x, int y, float radius, float luminance, PixelRGB8 rgb = PixelRGB8(10, 20, 30)) {
  return velmora_test::make_sample(x, y, radius, luminance, 1, rgb);
}

std::shared_ptr<VignetteCurve> make_curve(double c0, double c1) {
  vw::math::Vector<double> c(2);
  c[0] = c0;
  c[1] = c1;
  // This is the shared curve that compute_error_pixel and plot_fit take. A null pointer stands for
  // a failed fit.
  return std::make_shared<VignetteCurve>(c);
}

// A uniform source that returns fixed values in turn.
VignetteBlock::UniformSource fixed(std::vector<float> values) {
  // The vector and its cursor live behind a shared_ptr, so every copy of the returned function
  // advances the same cursor. The modulo makes a one-value source return that value on every call.
  auto state = std::make_shared<std::pair<std::vector<float>, std::size_t>>(std::move(values), 0);
  return [state] { return state->first[state->second++ % state->first.size()]; };
}

std::string read_file(fs::path const& p) {
  // Reads the whole file as text, so that two plots can be compared byte for byte.
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using VignetteDiagnosticsFiles = velmora_test::TempFolderTest;

}  // namespace

TEST(VignetteErrorPixel, EachStyleDrawsItsQuantity) {
  // Each sample's first two arguments are its grid column and row. This cell holds picture (0,0),
  // picture (1,0) and picture (1,1).
  VignetteBlock::Cell three = {sample(0, 0, 0.2f, 0.5f, PixelRGB8(1, 2, 3)), sample(1, 0, 0.9f, 0.4f),
                               sample(1, 1, 1.1f, 0.3f, PixelRGB8(7, 8, 9))};
  VignetteBlock::Cell nine(9, sample(0, 0, 0.5f, 0.5f));
  auto colors = generate_random_rgb_colors(3 * 2);  // style 4 of a 1 x 2 grid: (W + 2) * H
  auto curve = make_curve(-0.3, 0);
  struct Case {
    int style;
    VignetteBlock::Cell cell;
    float u;
    PixelRGB8 expected;
  } cases[] = {
      {1, three, 0.0f, PixelRGB8(90, 90, 90)},
      {1, nine, 0.0f, PixelRGB8(255, 255, 255)},
      {1, {}, 0.0f, PixelRGB8(80, 80, 80)},
      {2, {}, 0.0f, PixelRGB8(80, 80, 80)},
      {2, three, 0.99f, PixelRGB8(7, 8, 9)},               // sample 2
      {3, three, 0.5f, PixelRGB8((*colors)[2])},           // sample 1: column 1 -> entry 2
      {4, three, 0.99f, PixelRGB8((*colors)[1 + 2 * 2])},  // sample 2: row 1 + (column 1 + 1) * 2
      {5, {sample(0, 0, 0.3f, 0.5f, PixelRGB8(4, 77, 6))}, 0.0f, PixelRGB8(0, 77, 0)},
  };
  for (auto const& c : cases) {
    // The grid is 1 x 2 to match the six-entry color table that style 4 indexes.
    VignetteBlock block(BBox2i(0, 0, 1, 1), Vector2i(1, 2), -1, -1, false, c.style);
    // Style 1 maps the sample count to grey: 0 gives 80, 3 gives 90 and 9 gives 255. Style 5 with
    // a lone sample keeps only that sample's green.
    EXPECT_EQ(block.compute_error_pixel(c.cell, curve, colors, fixed({c.u})), c.expected) << "style " << c.style;
  }
}

TEST(VignetteErrorPixel, FitErrorIsRedOrBlue) {
  VignetteBlock block(BBox2i(0, 0, 1, 1), Vector2i(2, 1), -1, -1, false, 5);
  auto curve = make_curve(-0.3, 0);
  // a at radius 0, b at radius 1: b sees 0.7 of a when they agree.
  auto a = sample(0, 0, 0.0f, 0.5f, PixelRGB8(0, 42, 0));
  const auto with_b = [&](float lb) { return VignetteBlock::Cell{a, sample(1, 0, 1.0f, lb, PixelRGB8(0, 99, 0))}; };
  // u = 0 draws g = 0: i = 0, j = 1 (a first).
  EXPECT_EQ(block.compute_error_pixel(with_b(0.35f), curve, nullptr, fixed({0})), PixelRGB8(0, 42, 0));
  // h = A(rb) La / Lb - A(ra) = 0.7 * 0.5 / Lb - 1: 0.5 for Lb = 0.35 / 1.5, -2 below -1.
  EXPECT_EQ(block.compute_error_pixel(with_b(0.35f / 1.5f), curve, nullptr, fixed({0})), PixelRGB8(127, 42, 0));
  // Here h = 0.7 * 0.5 / 10 - 1 = -0.965, and a negative h goes to blue: 0.965 * 255 = 246.
  EXPECT_EQ(block.compute_error_pixel(with_b(10.0f), curve, nullptr, fixed({0})), PixelRGB8(0, 42, 246));
  a.m_luminance = 0;
  // With both luminances zero the ratio is undefined, and the pixel is drawn white.
  EXPECT_EQ(block.compute_error_pixel(with_b(0.0f), curve, nullptr, fixed({0})), PixelRGB8(255, 255, 255));
  // u near 1 draws the other order: i = 1.
  EXPECT_EQ(block.compute_error_pixel(with_b(0.35f), curve, nullptr, fixed({0.99f})).g(), 99);
  // Without a curve (the fit failed) style 5 shows the sample count.
  EXPECT_EQ(block.compute_error_pixel(with_b(0.35f), nullptr, nullptr, fixed({0})), PixelRGB8(60, 60, 60));
}

TEST(VignetteDiagnosticsHelpers, RandomColorsKeepTheirDistance) {
  auto colors = generate_random_rgb_colors(8);
  ASSERT_EQ(colors->size(), 8u);
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = i + 1; j < 8; ++j) {
      const double dr = (*colors)[i].r() - (*colors)[j].r(), dg = (*colors)[i].g() - (*colors)[j].g(),
                   db = (*colors)[i].b() - (*colors)[j].b();
      // Distances are Euclidean in RGB and scaled by 255, so every two of the eight colors must be
      // at least half of full scale apart.
      EXPECT_GE(std::sqrt(dr * dr + dg * dg + db * db) / 255, 0.5) << i << " " << j;
    }
  EXPECT_EQ(*generate_random_rgb_colors(8), *colors);  // seeded anew each time
}

TEST(VignetteDiagnosticsHelpers, PsStringEscapes) {
  // Parentheses and backslashes are the characters with special meaning inside a PostScript
  // string, so each one gets a backslash in front.
  EXPECT_EQ(ps_string("a(b)"), "a\\(b\\)");
  EXPECT_EQ(ps_string("\\"), "\\\\");
  EXPECT_EQ(ps_string("plain"), "plain");
}

TEST_F(VignetteDiagnosticsFiles, ErrorImageHasThreeByThreePixelsPerCell) {
  // A 100 x 50 block drawn at three pixels per cell gives a 300 x 150 image. Cell 0 holds three
  // samples and is drawn grey 90, while the empty cells are drawn 80.
  VignetteBlock block(BBox2i(0, 0, 100, 50), Vector2i(2, 1), -1, -1, false, 1);
  block.m_points[0] = {sample(0, 0, 0.1f, 0.5f), sample(1, 0, 0.9f, 0.4f), sample(1, 0, 0.9f, 0.4f)};
  const std::string file = (m_dir / "error.tif").string();
  block.write_error_image(nullptr, file);
  vw::ImageView<PixelRGB8> image;
  vw::read_image(image, file);
  ASSERT_EQ(image.cols(), 300);
  ASSERT_EQ(image.rows(), 150);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(image(x, y), PixelRGB8(90, 90, 90));
  EXPECT_EQ(image(3, 0), PixelRGB8(80, 80, 80));
  EXPECT_EQ(image(299, 149), PixelRGB8(80, 80, 80));
}

TEST_F(VignetteDiagnosticsFiles, PlotIsValidPostScript) {
  VignetteBlock block(BBox2i(0, 0, 4, 3), Vector2i(2, 2), -1, -1, false, 5);
  auto curve = make_curve(-0.3, 0.05);
  // Each of the 12 cells of the 4 x 3 block gets one pair from pictures (0,0) and (1,0), at radii
  // that cover about 0 to 1.3.
  for (int i = 0; i < 12; ++i)
    block.m_points[std::size_t(i)] = {sample(0, 0, 0.1f * float(i), 0.5f), sample(1, 0, 1.3f - 0.1f * float(i),
                                                                                   0.45f + 0.02f * float(i))};
  block.m_points[3].push_back(sample(0, 1, 0.4f, 0.0f));  // untrusted: no dot
  block.m_points[5] = {sample(0, 0, 0.2f, 0.5f), sample(1, 0, 1.2f, 0.0f)};  // y far above the plot
  block.set_trusted_image_pair(VignetteGridLoc(0, 0), VignetteGridLoc(1, 0));
  const std::string file = (m_dir / "fit (1).ps").string();
  // plot_fit draws from rand(), so it is seeded here and seeded again before the second plot that
  // must match this one.
  std::srand(1);
  block.plot_fit(curve, "2x1 input images (a)", "niterations=3 npixels=12", file);
  const std::string ps = read_file(file);

  // Comparing rfind at position 0 with 0 checks that the output starts with this header.
  EXPECT_EQ(ps.rfind("%!PS\n72 dup scale\n7 1 translate 90 rotate\n9 2 div dup scale\n/Helvetica findfont 0.035 "
                     "scalefont setfont\n",
                     0),
            0u);
  EXPECT_NE(ps.find("0.99125 -0.049 moveto (1) show\n"), std::string::npos);
  EXPECT_NE(ps.find("-0.04375 0.98775 moveto (1) show\n"), std::string::npos);
  EXPECT_NE(ps.find("\n% data points\n"), std::string::npos);
  EXPECT_NE(ps.find("0 1 moveto\n"), std::string::npos);  // the curve starts at A(0) = 1
  EXPECT_NE(ps.find("2 0.6 lineto\n"), std::string::npos);  // A(2) = 1 - 1.2 + 0.8
  // The title passes through ps_string, so its parentheses arrive escaped.
  EXPECT_NE(ps.find("0 -.10 moveto (2x1 input images \\(a\\)) show\n"), std::string::npos);
  // The file name, which holds a space and parentheses, is printed escaped in the footer just
  // before showpage.
  EXPECT_NE(ps.find("fit \\(1\\).ps) show\nshowpage\n"), std::string::npos);
  int dots = 0;
  std::istringstream lines(ps);
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 4 && line.compare(line.size() - 4, 4, " dot") == 0) {
      ++dots;
      double x, y;
      ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf", &x, &y), 2) << line;
      EXPECT_LE(y, 1.5) << line;
    }
  EXPECT_EQ(dots, 12);

  // The same rand() state gives the same plot.
  std::srand(1);
  block.plot_fit(curve, "2x1 input images (a)", "niterations=3 npixels=12", file);
  EXPECT_EQ(read_file(file), ps);

  // If Ghostscript is installed, the plot is parsed on the null device and must exit with status
  // 0. The path is single-quoted because it contains a space and parentheses.
  if (fs::exists("/usr/bin/gs")) {
    const std::string cmd = "/usr/bin/gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=nullpage '" + file + "' >" +
                            (m_dir / "gs.out").string() + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(m_dir / "gs.out");
  }
}

TEST_F(VignetteDiagnosticsFiles, UnwritablePlotThrowsWithTheName) {
  VignetteBlock block(BBox2i(0, 0, 1, 1), Vector2i(1, 1), -1, -1, false, 5);
  // The folder "missing" is never created, so the file cannot be opened.
  const std::string file = (m_dir / "missing" / "fit.ps").string();
  try {
    block.plot_fit(make_curve(0, 0), "", "", file);
    FAIL();
  } catch (std::runtime_error const& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos);
  }
}
