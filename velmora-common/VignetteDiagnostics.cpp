// Error image and fit plot of the vignetting sample block.
#include "velmora-common/VignetteDiagnostics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <stdexcept>

#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"
#include "velmora-common/VignetteBlock.h"
#include "velmora-common/VignetteCorrector.h"

// plot_fit copies it into fs; the axis labels are offset by multiples of it, e.g. the radius
// labels sit 1.4 * 0.035 = 0.049 below the axis.
float font_scale = 0.035f;
PixelRGB8 const yellow(255, 255, 0);

namespace {

std::ostream& vlog() { return vw::vw_out(vw::DebugMessage, "console"); }

// Returned for a cell without samples in every error image style.
PixelRGB8 const empty_cell(80, 80, 80);

// The platform's rand() shuffle: element k swaps with rand() mod (k + 1).
std::vector<int> shuffled_indices(int n) {
  std::vector<int> v(std::size_t(std::max(n, 0)));
  std::iota(v.begin(), v.end(), 0);
  // rand() % (k + 1) lies in [0, k]; the order continues the process-wide rand() sequence, so it
  // depends on earlier srand() and rand() calls.
  for (int k = 1; k < n; ++k) std::swap(v[std::size_t(k)], v[std::size_t(std::rand() % (k + 1))]);
  return v;
}

// One sample of n drawn by u.
std::size_t pick(float u, std::size_t n) { return std::min(n - 1, std::size_t(u * float(n))); }

}  // namespace

float UniformRandom::operator()() {
  for (;;) {
    // Float rounding lifts draws near 2^32 to exactly 1, e.g. 4294967295 becomes 4294967296 and
    // times 2^-32 gives 1, which is drawn again.
    const float u = float(m_gen()) * 0x1p-32f;
    if (u < 1.0f) return u;
  }
}

std::shared_ptr<std::vector<PixelRGB8>> generate_random_rgb_colors(int n) {
  auto colors = std::make_shared<std::vector<PixelRGB8>>(std::size_t(std::max(n, 0)));
  // Squared minimum distance in cube-side units: n = 8 gives 0.25, i.e. colours at least half a
  // side apart.
  const double min_dist2 = std::pow(double(n), -2.0 / 3.0);
  vlog() << "generating " << n << " random colors with min_dist=" << std::sqrt(min_dist2) << "\n";
  std::mt19937 gen(1);
  std::uniform_int_distribution<int> channel(0, 255);
  const long max_tries = long(n) * 1000;
  for (int k = 0; k < n; ++k) {
    PixelRGB8 c;
    long ntries = 0;
    for (;;) {
      c = PixelRGB8(vw::uint8(channel(gen)), vw::uint8(channel(gen)), vw::uint8(channel(gen)));
      ++ntries;
      bool far_enough = true;
      for (int i = 0; i < k && far_enough; ++i) {
        PixelRGB8 const& o = (*colors)[std::size_t(i)];
        const double dr = int(c.r()) - int(o.r()), dg = int(c.g()) - int(o.g()), db = int(c.b()) - int(o.b());
        // The squared RGB distance divided twice by 255 is in cube-side units; e.g. black to white
        // gives 3 * 65025 / 65025 = 3.
        far_enough = (dr * dr + dg * dg + db * db) / 255 / 255 >= min_dist2;
      }
      if (far_enough || ntries >= max_tries) break;
    }
    (*colors)[std::size_t(k)] = c;
    vlog() << "colors[" << k << "]=" << c << " ntries=" << ntries << "\n";
  }
  return colors;
}

std::string ps_string(std::string const& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// --- Error image --------------------------------------------------------------------

PixelRGB8 VignetteBlock::compute_error_pixel(Cell const& samples, std::shared_ptr<VignetteCurve> const& curve,
                                             std::shared_ptr<std::vector<PixelRGB8>> const& colors,
                                             UniformSource const& uniform) const {
  const std::size_t n = samples.size();
  if (n == 0) return empty_cell;
  int style = m_error_image_style;
  if (style == 5 && !curve) style = 1;  // no fit to show: show the coverage
  switch (style) {
    case 1: {
      // Coverage: 30 grey levels per sample up to 8 samples (240), e.g. 4 samples give 120; 9 or
      // more saturate to white.
      if (n >= 9) return PixelRGB8(255, 255, 255);
      const vw::uint8 v = vw::uint8(30 * n);
      return PixelRGB8(v, v, v);
    }
    case 2:
      return samples[pick(uniform(), n)].m_rgb;
    case 3:
    case 4: {
      VignettePoint const& p = samples[pick(uniform(), n)];
      // The +1 shift and the table's m_layout_size_x + 2 columns put columns -1 to m_layout_size_x
      // at indices 0 upwards; style 4 adds the row within each column's m_layout_size_y entries.
      const long index = style == 3 ? p.m_gridloc.x + 1 : p.m_gridloc.y + (p.m_gridloc.x + 1) * long(m_layout_size_y);
      if (!colors || index < 0 || std::size_t(index) >= colors->size()) return PixelRGB8();
      return (*colors)[std::size_t(index)];
    }
    case 5: {
      if (n == 1) return PixelRGB8(0, samples[0].m_rgb.g(), 0);
      // g picks uniformly among the n * (n - 1) ordered pairs of distinct samples; the min keeps a
      // rounding of u * count up to count inside the range.
      const std::size_t g = std::min(n * (n - 1) - 1, std::size_t(uniform() * float(n * (n - 1))));
      const std::size_t i = g / (n - 1);
      std::size_t j = g % (n - 1);
      // Skipping j == i maps g onto distinct pairs: with n = 3, g = 1 gives i = 0 and j = 1 -> 2,
      // and g = 4 gives i = 2, j = 0.
      if (j >= i) ++j;
      VignettePoint const& a = samples[i];
      VignettePoint const& b = samples[j];
      // Two zero luminances would make the ratio 0/0, so such a pair is shown white.
      if (a.m_luminance == 0 && b.m_luminance == 0) return PixelRGB8(255, 255, 255);
      // h is zero when the curve explains the pair's luminance ratio; positive h shows red,
      // negative blue, each clamped at magnitude 1, e.g. h = 0.5 gives red int(127.5) = 127, while
      // green keeps sample a's colour.
      const float h = curve->attenuation(b.m_radius) * a.m_luminance / b.m_luminance - curve->attenuation(a.m_radius);
      const int red = h >= 0 ? (h < 1 ? int(255 * h) : 255) : 0;
      const int blue = h < 0 ? (h > -1 ? int(-255 * h) : 255) : 0;
      return PixelRGB8(vw::uint8(red), a.m_rgb.g(), vw::uint8(blue));
    }
    default:
      return PixelRGB8();
  }
}

void VignetteBlock::write_error_image(std::shared_ptr<VignetteCurve> const& curve, std::string const& filename) const {
  vw::ImageView<PixelRGB8> image(3 * m_size_x, 3 * m_size_y);
  std::shared_ptr<std::vector<PixelRGB8>> colors;
  if (m_error_image_style == 3 || m_error_image_style == 4)
    colors = generate_random_rgb_colors((m_layout_size_x + 2) * (m_error_image_style == 4 ? m_layout_size_y : 1));
  auto uniform = std::make_shared<UniformRandom>();
  // One generator seeded with 1 per image is shared through this lambda, so each pixel that draws
  // gets its own draw, a cell's nine pixels can differ, and two runs over one block give the same
  // image.
  const UniformSource source = [uniform] { return (*uniform)(); };
  for (int y = 0; y < m_size_y; ++y)
    for (int x = 0; x < m_size_x; ++x) {
      Cell const& cell = point_vec(x, y);
      for (int l = 0; l < 3; ++l)
        for (int m = 0; m < 3; ++m) image(3 * x + m, 3 * y + l) = compute_error_pixel(cell, curve, colors, source);
    }
  vw::write_image(filename, image);
}

// --- Fit plot --------------------------------------------------------------------------

void VignetteBlock::plot_fit(std::shared_ptr<VignetteCurve> const& curve, std::string const& line1,
                             std::string const& line2, std::string const& filename) const {
  VELMORA_ASSERT(curve);
  std::ofstream out(filename, std::ios::out | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot create the vignetting plot " + filename);
  auto w = [&out](std::string const& text) { out << text; };
  using velmora::string_printf;
  const double fs = font_scale;

  // PostScript prologue: inch units, page turned to landscape, then 4.5 inches per plot unit; dot
  // takes x y rad r g b and fills a circle of radius rad * radscale.
  w(string_printf("%%!PS\n72 dup scale\n7 1 translate 90 rotate\n9 2 div dup scale\n/Helvetica findfont %g "
                  "scalefont setfont\n.003 setlinewidth\n/radscale .003 def\n/dot {setrgbcolor radscale mul 0 360 "
                  "arc closepath fill} def  %% x y rad r g b\n\n",
                  fs));
  w("0 0 moveto 2 0 rlineto\n");
  w("0 1 moveto 2 0 rlineto\n");
  for (int i = 0; i <= 20; ++i) w(string_printf("%g 0 moveto 0 %g rlineto\n", double(float(i / 10.0)), i % 5 == 0 ? -0.02 : -0.01));
  w("stroke\n\n");
  for (int i = 0; i <= 2; ++i)
    w(string_printf("%g %g moveto (%s) show\n", i - 0.25 * fs, -1.4 * fs, string_printf("%d", i).c_str()));
  w(string_printf("0 0 moveto 0 %g rlineto\n", 1.4));
  w(string_printf("2 0 moveto 0 %g rlineto\n", 1.4));
  for (int i = 0; i <= 14; ++i) {
    const double h = double(float(i / 10.0));
    w(string_printf("0 %g moveto %g 0 rlineto\n", h, i % 5 == 0 ? -0.02 : -0.01));
    w(string_printf("2 %g moveto %g 0 rlineto\n", h, i % 5 == 0 ? 0.02 : 0.01));
  }
  w("stroke\n\n");
  for (int i = 0; i <= 1; ++i) {
    const std::string label = string_printf("%d", i);
    w(string_printf("%g %g moveto (%s) show\n", -1.25 * fs, i - 0.35 * fs, label.c_str()));
    w(string_printf("%g %g moveto (%s) show\n", 2 + 0.75 * fs, i - 0.35 * fs, label.c_str()));
  }

  w("% data points\n");
  UniformRandom uniform;
  const float t = m_error_threshold_global;
  bool a_side = true;
  // Cells are visited in shuffled order, decoded row-major: with m_size_x = 10, p = 23 is cell (3,
  // 2); so no part of the block is always drawn on top.
  for (int p : shuffled_indices(m_size_x * m_size_y)) {
    Cell const& cell = point_vec(p % m_size_x, p / m_size_x);
    if (cell.size() < 2) continue;
    const std::vector<int> order = shuffled_indices(int(cell.size()));
    for (std::size_t i = 0; i < order.size(); ++i)
      for (std::size_t j = i + 1; j < order.size(); ++j) {
        VignettePoint const& a = cell[std::size_t(order[i])];
        VignettePoint const& b = cell[std::size_t(order[j])];
        if (a.m_luminance == 0 && b.m_luminance == 0) continue;
        if (!is_trusted_image_pair(a.m_gridloc, b.m_gridloc)) continue;
        const float aa = curve->attenuation(a.m_radius), ab = curve->attenuation(b.m_radius);
        const float weight = a.m_alpha * b.m_alpha;
        const float e = (ab * a.m_luminance - aa * b.m_luminance) * weight;
        const bool squashed = std::fabs(e) >= t;
        // Squashed pairs get smaller dots: the radius is sqrt(dot_weight), so with t = 0.1 and |e|
        // = 0.4 the weight is halved and the radius scaled by sqrt(0.5).
        const float dot_weight = squashed ? weight * std::sqrt(t / std::fabs(e)) : weight;
        VignettePoint const& side = a_side ? a : b;
        const double x = side.m_radius;
        // The dot sits at the chosen sample's radius, at the height its partner and the fit
        // predict for it, so a perfect fit puts it on the curve: A(rb) * La / Lb then equals
        // A(ra).
        double y = a_side ? double(ab * a.m_luminance / b.m_luminance) : double(aa * b.m_luminance / a.m_luminance);
        const PixelRGB8 color = squashed ? yellow : side.m_rgb;
        a_side = !a_side;
        // Heights above 1.4, infinite ratios from a zero luminance included, are placed at random
        // in [1.4, 1.5) so they stay on the page above the axes.
        if (y > 1.4) y = 1.4 + 0.1 * uniform();
        w(string_printf("%.5g %.5g %.3g %.3g %.3g %.3g dot\n", x, y, std::sqrt(double(dot_weight)),
                        color.r() / 255.0, color.g() / 255.0, color.b() / 255.0));
      }
  }

  w("\n% attenuation curve\n.01 setlinewidth 0 setgray\n");
  // 33 points at radius steps of 0.0625, from 0 to exactly 32 * 0.0625 = 2, the full width of the
  // axis.
  for (int k = 0; k <= 32; ++k) {
    const float r = float(k) * 0.0625f;
    w(string_printf("%g %g %s\n", double(r), double(curve->attenuation(r)), k == 0 ? "moveto" : "lineto"));
  }
  w("stroke\n\n");
  if (!line1.empty()) w(string_printf("0 -.10 moveto (%s) show\n", ps_string(line1).c_str()));
  if (!line2.empty()) w(string_printf("0 -.15 moveto (%s) show\n", ps_string(line2).c_str()));
  w(string_printf("0 -.20 moveto (%s) show\n", ps_string(filename).c_str()));
  w("showpage\n");
  // Closing flushes the buffer, so a failure of any earlier write shows in the check that follows.
  out.close();
  if (!out) throw std::runtime_error("Error writing the vignetting plot " + filename);
}
