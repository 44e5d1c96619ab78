// The sample block of the vignetting estimate: samples, trusted pairs, the
// error-grid table and the analysis scale.
#include "velmora-common/VignetteBlock.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>

#include <vw/Core/Log.h>
#include <vw/Core/ProgressCallback.h>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"
#include "velmora-common/VelmoraProjector.h"

using vw::BBox2i;
using vw::Vector2;
using vw::Vector2i;

namespace {
std::ostream& vlog() { return vw::vw_out(vw::DebugMessage, "console"); }
}  // namespace

// The components are cast to int so they print as numbers whatever their integer type.
std::ostream& operator<<(std::ostream& out, VignetteGridLoc const& loc) {
  return out << "Vector2(" << int(loc.x) << "," << int(loc.y) << ")";
}

// --- VignettePoint -----------------------------------------------------------

VignettePoint::VignettePoint(vw::ImageView<PixelRGBA8> const& image, VignetteGridLoc loc, int x, int y,
                             Vector2i const& box_min, ContinuousCameraTransform const& transform,
                             Vector2i const& source_size, std::shared_ptr<CameraResponse> const& response)
    : m_radius(calc_radius_from_projected(x, y, box_min, transform, source_size)),
      m_luminance(calc_luminance(image(x, y), response)),
      m_gridloc(loc) {
  // The colour is un-premultiplied by alpha. For example, a red value of 100 at alpha 128 gives
  // 100/0.502 + 0.5 ≈ 199.7, stored as 199, and results are capped at 255. When alpha is 0, m_rgb
  // keeps its default.
  const PixelRGBA8 p = image(x, y);
  m_alpha = float(p.a()) / 255.0f;
  if (m_alpha > 0)
    for (int c = 0; c < 3; ++c) m_rgb[c] = vw::uint8(std::min(255, int(float(p[c]) / m_alpha + 0.5f)));
}

float VignettePoint::calc_radius_from_projected(int x, int y, Vector2i const& box_min,
                                                ContinuousCameraTransform const& transform,
                                                Vector2i const& source_size) {
  // The block pixel is moved back to output coordinates, then mapped through the reverse camera
  // transform into the picture's (subsampled) source frame. The radius is measured there, in
  // NormalizedCoords of that size.
  const Vector2 source = transform.reverse(Vector2(x + box_min.x(), y + box_min.y()));
  const NormalizedCoords n(source_size);
  return float(std::sqrt(double(n.r2(source.x(), source.y()))));
}

float VignettePoint::calc_luminance(PixelRGBA8 const& pixel, std::shared_ptr<CameraResponse> const& response) {
  const int alpha = pixel.a();
  // A fully transparent pixel gives zero luminance, not a division by zero.
  if (alpha == 0) return 0;
  // Without a response curve, the luminance is the 0.3/0.59/0.11 weighted sum divided by alpha,
  // which un-premultiplies it.
  if (!response) return (0.3f * float(pixel.r()) + 0.59f * float(pixel.g()) + 0.11f * float(pixel.b())) / float(alpha);
  // With a response curve, each channel is first un-premultiplied to v = c/alpha and mapped to
  // radiance, and only then weighted. A zero channel contributes 0 and is never passed to the
  // curve.
  auto radiance = [&](int c) {
    const float v = float(c) / float(alpha);
    return v > 0 ? response->radiance(v) : 0.0f;
  };
  return 0.3f * radiance(pixel.r()) + 0.59f * radiance(pixel.g()) + 0.11f * radiance(pixel.b());
}

// --- MedianAccum, Ascii, analysis scale ----------------------------------------

int MedianAccum::median() {
  VELMORA_ASSERT(m_vec.size() > 0);
  // Sorting is in place and gives the upper median for even sizes. For example, {3,1,4,2} sorts to
  // 1,2,3,4 and returns element 2, which is 3.
  std::sort(m_vec.begin(), m_vec.end());
  return m_vec[m_vec.size() / 2];
}

Ascii::Ascii(int nx, int ny, int sx, int sy)
    : m_nx(nx), m_ny(ny), m_sx(sx), m_sy(sy), m_row_length(nx * sx + 1) {
  const int rows = ny * sy;
  m_arr.reserve(std::size_t(m_row_length) * std::size_t(rows));
  for (int y = 0; y < rows; ++y) {
    // Each row holds nx*sx characters plus a newline. '|' sits at offset 3 in every cell, so with
    // sx = 18 it is at columns 3, 21 and 39. '-' fills the first row of each cell.
    for (int x = 0; x < nx * sx; ++x) m_arr += x % sx == 3 ? '|' : y % sy == 0 ? '-' : ' ';
    m_arr += '\n';
  }
  VELMORA_ASSERT(m_arr.size() == std::size_t(m_row_length) * std::size_t(rows));
}

void Ascii::put(int x, int y, std::string const& text) {
  VELMORA_ASSERT(x >= 0 && x <= m_nx * m_sx);
  VELMORA_ASSERT(y >= 0 && y < m_ny * m_sy);
  // A figure too wide for the row (a huge normalised error) is cut at the
  // table's edge rather than ending the stitch over a debug table.
  const std::size_t n = std::min(text.size(), std::size_t(m_nx * m_sx - x));
  // At most n characters are overwritten, so the newline ending each row survives. With x equal to
  // the row width, n is 0 and nothing is written.
  m_arr.replace(std::size_t(y) * std::size_t(m_row_length) + std::size_t(x), n, text, 0, n);
}

void Ascii::put_pair(VignetteGridLoc a, VignetteGridLoc b, double k, std::string const& text) {
  // The +1 column shifts wrapped column -1 to the table's first column. Worked example: with a =
  // (2,1), b = (3,1), sx = 18, sy = 10 and k = 0.1, fx = 3.5·18 = 63 and fy = 1.1·10 = 11, so the
  // text goes at (63, 11).
  const float fx = float((a.x + b.x) * 0.5 + 1.0) * float(m_sx);
  const float fy = float((a.y + b.y) * 0.5 + k) * float(m_sy);
  put(int(double(fx) + 0.5), int(double(fy) + 0.5), text);
}

void Ascii::put_label(VignetteGridLoc g, std::string const& text) {
  // The label goes at the top-left corner of the location's cell, using the same one-column shift
  // as put_pair.
  put(int(double(float(g.x + 1) * float(m_sx)) + 0.5), int(double(float(g.y) * float(m_sy)) + 0.5), text);
}

int Vignette::log2_vignette_subsample(Vector2i const& size) {
  const int m = std::min(size.x(), size.y());
  // This is log2 of the shorter side divided by 32, rounded. For 3000 it is log2(93.75) ≈ 6.55,
  // giving 7. For 40 it gives 0. For 10, int(-1.18) truncates to -1, and the next line clamps it
  // to 0.
  const int d = int(std::log(m * 0.03125) / std::log(2.0) + 0.5);
  const int result = d >= 1 ? d : 0;
  vlog() << "input_image_size=" << size.x() << "x" << size.y() << ", log2_vignette_subsample=" << result << "\n";
  return result;
}

int Vignette::trusted_pair_count(int nresults, float fraction) {
  const float q = float(nresults) * fraction;
  // Rounded half up. For example, 17 results with 0.5 give 9, and 0 results give 0.
  return int(q + 0.5);
}

// --- VignetteBlock -------------------------------------------------------------

VignetteBlock::VignetteBlock(BBox2i const& box, Vector2i const& grid_size, float error_threshold_global,
                             float error_threshold_pair, bool trust_all, ErrorImageStyle error_image_style)
    : m_size_x(box.width()),
      m_size_y(box.height()),
      m_min(box.min()),
      m_layout_size_x(grid_size.x()),
      m_layout_size_y(grid_size.y()),
      m_error_threshold_global(error_threshold_global == -1 ? 0.01f : error_threshold_global),
      m_error_threshold_pair(error_threshold_pair == -1 ? 100.0f : error_threshold_pair),
      m_trust_all(trust_all),
      m_error_image_style(error_image_style == -1 ? 5 : error_image_style) {
  vlog() << velmora::string_printf("VignetteBlock has min=(%d,%d) size=%dx%d\n", m_min.x(), m_min.y(), m_size_x,
                                   m_size_y);
  VELMORA_ASSERT(m_size_x > 0 && m_size_y > 0);
  VELMORA_ASSERT(m_layout_size_x > 0 && m_layout_size_y > 0);
  // The block holds one cell per block pixel. Each cell collects one point from every picture that
  // covers that pixel.
  m_points.resize(std::size_t(m_size_x) * std::size_t(m_size_y));
  // Both trust tables have nx + 2 columns for the wrapped locations -1 and nx. They are indexed
  // column by column as y + (x + 1)·h.
  const std::size_t matrix = std::size_t(m_layout_size_x + 2) * std::size_t(m_layout_size_y);
  m_trusted_horizontal.assign(matrix, 0);
  m_trusted_vertical.assign(matrix, 0);
  m_summary_image.set_size(m_size_x, m_size_y);
  // The summary starts as a uniform light colour with blue at 255. add_input_image overwrites only
  // the pixels that some picture covers.
  for (int y = 0; y < m_size_y; ++y)
    for (int x = 0; x < m_size_x; ++x) m_summary_image(x, y) = vw::PixelRGB<vw::uint8>(200, 200, 255);
}

VignetteBlock::~VignetteBlock() {
  // The destructor logs the alpha distribution of every projected pixel seen, including the
  // transparent ones that were skipped.
  std::string line = "vignette alpha histogram:";
  line += velmora::string_printf(" total=%llu,", (unsigned long long)m_alpha_total);
  for (int k = 0; k < 8; ++k)
    line += velmora::string_printf(" [%d,%d]%llu", k * 32, k * 32 + 31, (unsigned long long)m_alpha_histogram[k]);
  line += velmora::string_printf(", [0]=%llu [255]=%llu", (unsigned long long)m_alpha_zero_count,
                                 (unsigned long long)m_alpha_full_count);
  vlog() << line << "\n";
}

VignetteBlock::Cell const& VignetteBlock::point_vec(int x, int y) const {
  VELMORA_ASSERT(x >= 0 && x < m_size_x);
  VELMORA_ASSERT(y >= 0 && y < m_size_y);
  // Cells are stored row-major, and the index is range-checked by the asserts above.
  return m_points[std::size_t(x) + std::size_t(y) * std::size_t(m_size_x)];
}

void VignetteBlock::add_to_alpha_histogram(vw::uint8 alpha) {
  // Eight bins of 32 values each. For example, alpha 200 falls in bin 6.
  ++m_alpha_histogram[alpha / 32];
  if (alpha == 0) ++m_alpha_zero_count;
  if (alpha == 255) ++m_alpha_full_count;
  ++m_alpha_total;
}

void VignetteBlock::add_input_image(vw::ImageView<PixelRGBA8> const& image, VignetteGridLoc loc,
                                    BBox2i const& image_bbox,
                                    std::shared_ptr<ContinuousCameraTransform> const& transform,
                                    Vector2i const& source_size, std::shared_ptr<CameraResponse> const& response) {
  vlog() << "add_input_image x,y=" << loc.x << "," << loc.y << " size=" << image.cols() << "x" << image.rows()
         << " image_bbox=" << image_bbox << "\n";
  VELMORA_ASSERT(image.cols() == image_bbox.width());
  VELMORA_ASSERT(image.rows() == image_bbox.height());
  VELMORA_ASSERT(transform);
  m_projected_width.add(image.cols());
  m_projected_height.add(image.rows());
  for (int row = 0; row < image.rows(); ++row)
    for (int col = 0; col < image.cols(); ++col) {
      // These convert picture pixels to block coordinates. For example, with the box minimum at
      // (100,40), the block minimum at (-20,0), col 5 and row 3, the result is (125, 43).
      const int bx = col + image_bbox.min().x() - m_min.x();
      const int by = row + image_bbox.min().y() - m_min.y();
      const vw::uint8 alpha = image(col, row).a();
      add_to_alpha_histogram(alpha);
      // Transparent pixels are skipped before the bounds check, so only covered pixels have to lie
      // inside the block.
      if (alpha == 0) continue;
      if (bx < 0 || bx >= m_size_x || by < 0 || by >= m_size_y) {
        vlog() << velmora::string_printf("  bad pixel p=(%3d,%3d) alpha=%3d b=(%4d,%4d)\n", col, row, int(alpha), bx,
                                         by);
        VELMORA_ASSERT(0);
      }
      const VignettePoint point(image, loc, col, row, image_bbox.min(), *transform, source_size, response);
      m_points[std::size_t(bx) + std::size_t(by) * std::size_t(m_size_x)].push_back(point);
      // The summary shows the smallest radius among the overlapping pictures as grey, 128 per unit
      // of radius, capped at 255. A pixel is overwritten only when the new grey is darker than its
      // blue channel. For example, a radius of 0.5 gives 64.
      const int v = std::min(255, int(128 * point.m_radius));
      vw::PixelRGB<vw::uint8>& summary = m_summary_image(bx, by);
      if (v < summary.b()) summary = vw::PixelRGB<vw::uint8>(vw::uint8(v), vw::uint8(v), vw::uint8(v));
    }
  vlog() << "add_input_image end:" << " image_bbox: size=" << image_bbox.size() << " bbox=" << image_bbox << "\n";
}

void VignetteBlock::add_projector_images(VelmoraProjector const& projector, int subsample,
                                         std::shared_ptr<CameraResponse> const& response,
                                         vw::ProgressCallback const& progress) {
  const int count = projector.num_image_projectors();
  for (int i = 0; i < count; ++i) {
    progress.abort_if_requested();
    progress.report_progress(double(i) / count);
    ImageProjector const& image_projector = projector.get_image_projector(i);
    std::shared_ptr<VelmoraStitcherImage> const picture = image_projector.get_source_image();
    const BBox2i box = projector.get_cropped_image_projector_bbox(image_projector);
    // A picture whose cropped box is empty adds no samples.
    if (box.empty()) continue;
    vw::ImageView<PixelRGBA8> image;
    image_projector.project(image, box, vw::BilinearInterpolation());
    const Vector2i grid_loc = image_projector.get_loc();
    const VignetteGridLoc loc(grid_loc.x(), grid_loc.y());
    vlog() << "vignette_analysis projector " << i << ": x,y=" << loc.x << "," << loc.y << " bbox=" << box << "\n";
    VELMORA_ASSERT(loc.y == picture->m_gridloc.y());
    // A wrapped location maps back to its real column. With 8 columns, -1 maps to 7 and 8 maps to
    // 0.
    VELMORA_ASSERT((loc.x + m_layout_size_x) % m_layout_size_x == picture->m_gridloc.x());
    VELMORA_ASSERT(picture->m_size.x() > 0);
    // Dividing the source size by the subsample factor matches the 1/s projection scale, so the
    // radii are measured in the frame the transform works in.
    add_input_image(image, loc, box, image_projector.get_transform(), picture->m_size / subsample, response);
  }
}

std::uint8_t const* VignetteBlock::trusted_entry(VignetteGridLoc a, VignetteGridLoc b) const {
  // Returns the table entry for a horizontal or vertical neighbour pair, or null for any other
  // pair. Worked example: with h = 3, the pair (-1,2)-(0,2) uses horizontal index 2 + 0·3 = 2.
  if (b < a) std::swap(a, b);  // a is now the left or upper picture of a neighbouring pair
  const int h = m_layout_size_y;
  if (a.y == b.y && b.x == a.x + 1) {
    const int x = a.x, y = a.y;
    VELMORA_ASSERT(x >= -1 && x + 1 < m_layout_size_x + 1);
    VELMORA_ASSERT(y >= 0 && y < m_layout_size_y);
    return &m_trusted_horizontal[std::size_t(y + (x + 1) * h)];
  }
  if (a.x == b.x && b.y == a.y + 1) {
    const int x = a.x, y = a.y;
    VELMORA_ASSERT(x >= -1 && x < m_layout_size_x + 1);
    VELMORA_ASSERT(y >= 0 && y + 1 < m_layout_size_y);
    return &m_trusted_vertical[std::size_t(y + (x + 1) * h)];
  }
  return nullptr;
}

bool VignetteBlock::is_trusted_image_pair(VignetteGridLoc a, VignetteGridLoc b) const {
  // When trust_all is set, every pair is trusted, even one that is not a neighbour.
  if (m_trust_all) return true;
  std::uint8_t const* entry = trusted_entry(a, b);
  return entry && *entry;
}

void VignetteBlock::set_trusted_image_pair(VignetteGridLoc a, VignetteGridLoc b) {
  std::uint8_t const* entry = trusted_entry(a, b);
  // Only neighbouring pairs have an entry, so this asserts that a and b are adjacent.
  VELMORA_ASSERT(entry);
  *const_cast<std::uint8_t*>(entry) = 1;
}

int VignetteBlock::num_trusted_image_pairs() const {
  int n = 0;
  // Each table entry is 0 or 1, so the sum is the number of trusted pairs.
  for (std::uint8_t v : m_trusted_horizontal) n += v;
  for (std::uint8_t v : m_trusted_vertical) n += v;
  return n;
}

void VignetteBlock::remove_unused_vignette_points() {
  int before_min = INT_MAX, before_max = 0, after_min = INT_MAX, after_max = 0;
  double before_sum = 0, after_sum = 0;
  // In each cell, only points whose picture forms a trusted pair with another picture in the same
  // cell are kept. This costs a pairwise test per cell.
  for (Cell& cell : m_points) {
    const int nb = int(cell.size());
    std::set<VignetteGridLoc> needed;
    for (std::size_t i = 0; i < cell.size(); ++i)
      for (std::size_t j = i + 1; j < cell.size(); ++j)
        if (is_trusted_image_pair(cell[i].m_gridloc, cell[j].m_gridloc)) {
          needed.insert(cell[i].m_gridloc);
          needed.insert(cell[j].m_gridloc);
        }
    std::erase_if(cell, [&](VignettePoint const& p) { return !needed.count(p.m_gridloc); });
    const int na = int(cell.size());
    // This assumes each picture contributes at most one point per cell, which holds because
    // add_input_image adds one point per covered pixel.
    VELMORA_ASSERT(na == int(needed.size()));
    if (nb > 0) before_min = std::min(before_min, nb);
    if (na > 0) after_min = std::min(after_min, na);
    before_max = std::max(before_max, nb);
    after_max = std::max(after_max, na);
    before_sum += nb;
    after_sum += na;
  }
  // Locations enter needed two at a time, so a cell that keeps anything keeps at least two points.
  VELMORA_ASSERT(after_min != 1);
  // The averages divide by every block pixel, including the empty cells.
  const double npix = double(m_size_x) * double(m_size_y);
  vlog() << velmora::string_printf(
      "remove_unused_vignette_points: before: min=%d max=%d avg=%.2f, after: min=%d max=%d avg=%.2f, kept %.1f%%",
      before_min, before_max, before_sum / npix, after_min, after_max, after_sum / npix,
      before_sum > 0 ? 100.0 * after_sum / before_sum : 0.0)
         << "\n";
}
