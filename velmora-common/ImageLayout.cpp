// The picture grid and shooting order.
#include "velmora-common/ImageLayout.h"

#include <algorithm>
#include <set>

#include <vw/Core/Log.h>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"

namespace {

// Stand-ins for a picture whose EXIF block has no pixel size.
constexpr std::int64_t kAssumedPixels = 10000000;
constexpr int kAssumedWidth = 3648;
constexpr int kAssumedHeight = 2736;

}  // namespace

// A negative index is a caller error; an index past the end returns a null pointer instead.
ImageLayout::ImagePtr ImageLayout::image(int index) const {
  VELMORA_ASSERT(index >= 0);
  if (std::size_t(index) >= m_images.size()) return ImagePtr();
  return m_images[std::size_t(index)];
}

// The fill direction is undone before indexing. For example, with 3 columns, 2 rows, row-first
// order and leftward fill, cell (0, 1) becomes x = 2, giving index 2 + 3 * 1 = 5.
int ImageLayout::grid_index(int x, int y) const {
  const int columns = m_size.x(), rows = m_size.y();
  if (x < 0 || x >= columns || y < 0 || y >= rows) return -1;
  if (!m_rightward) x = columns - 1 - x;
  if (!m_downward) y = rows - 1 - y;
  const int index = m_row_first ? x + columns * y : y + rows * x;
  VELMORA_ASSERT(index >= 0 && index < columns * rows);
  return index;
}

// An in-grid cell past the end of the list (the gap in a partial last line) yields null; the
// asserts check that update_layout's locations agree with grid_index.
ImageLayout::ImagePtr ImageLayout::grid_image(int x, int y) const {
  const int index = grid_index(x, y);
  if (index == -1) return ImagePtr();
  ImagePtr im = image(index);
  if (im) {
    VELMORA_ASSERT(im->m_gridloc_valid);
    VELMORA_ASSERT(im->m_gridloc.x() == x);
    VELMORA_ASSERT(im->m_gridloc.y() == y);
  }
  return im;
}

void ImageLayout::update_layout() {
  VELMORA_ASSERT(m_major_size >= 1);
  const int n = num_images(), major = m_major_size;
  // The minor length is rounded up: 7 pictures with major 3 in row-first order give a 3 x 3 grid,
  // and picture 5 lands at (2, 1).
  const int minor = (n + major - 1) / major;
  m_size = m_row_first ? vw::Vector2i(major, minor) : vw::Vector2i(minor, major);
  const int columns = m_size.x(), rows = m_size.y();
  for (int i = 0; i < n; ++i) {
    int x = m_row_first ? i % columns : i / rows;
    int y = m_row_first ? i / columns : i % rows;
    if (!m_rightward) x = columns - 1 - x;
    if (!m_downward) y = rows - 1 - y;
    m_images[std::size_t(i)]->m_gridloc = vw::Vector2i(x, y);
    m_images[std::size_t(i)]->m_gridloc_valid = true;
  }
}

void ImageLayout::compress_major_axis() {
  std::set<int> occupied;
  // This counts the distinct major-axis coordinates in use; m_size and the grid locations are left
  // unchanged here.
  for (ImagePtr const& im : m_images) occupied.insert(m_row_first ? im->m_gridloc.x() : im->m_gridloc.y());
  m_major_size = m_images.empty() ? 5 : int(occupied.size());
}

void ImageLayout::delete_image(ImagePtr const& image) {
  // Every entry equal to this pointer is removed; the remaining grid locations are not recomputed.
  m_images.erase(std::remove(m_images.begin(), m_images.end(), image), m_images.end());
}

void ImageLayout::insert_image(int dst, ImagePtr const& image) {
  VELMORA_ASSERT(dst >= 0);
  m_images.push_back(image);
  // Example: with 5 pictures and dst 2, the picture is appended at index 5 and then moved between
  // the old entries 1 and 2.
  const int last = num_images() - 1;
  // An empty cell of a partial last column lies past the end of the list:
  // a picture dropped there goes to the end.
  if (dst < last) permute_vector(m_images, {last}, dst);
}

std::int64_t ImageLayout::num_total_input_pixels() const {
  std::int64_t total = 0;
  for (ImagePtr const& im : m_images) {
    ImageMetadata const& m = im->m_metadata;
    if (m.m_exif_width.valid() && m.m_exif_height.valid()) {
      // The product is taken in 64 bits so that many large pictures do not overflow the total.
      total += std::int64_t(m.m_exif_width.value()) * std::int64_t(m.m_exif_height.value());
    } else {
      vw::vw_out(vw::DebugMessage) << "warning: can't find size in EXIF, saying " << "10"
                                   << " megapixels, for " << im->m_filename.string() << "\n";
      total += kAssumedPixels;
    }
  }
  return total;
}

vw::Vector2i ImageLayout::mean_input_image_size() const {
  VELMORA_ASSERT(m_images.size() > 0);
  std::int64_t width_sum = 0, height_sum = 0;
  for (ImagePtr const& im : m_images) {
    ImageMetadata const& m = im->m_metadata;
    if (!m.m_exif_width.valid() || !m.m_exif_height.valid())
      vw::vw_out(vw::DebugMessage) << "warning: can't find size in EXIF, saying 3648x2736, for "
                                   << im->m_filename.string() << "\n";
    // Width and height fall back independently, and the means below are truncated by integer
    // division.
    width_sum += m.m_exif_width.valid() ? m.m_exif_width.value() : kAssumedWidth;
    height_sum += m.m_exif_height.valid() ? m.m_exif_height.value() : kAssumedHeight;
  }
  const std::int64_t n = std::int64_t(m_images.size());
  return vw::Vector2i(int(width_sum / n), int(height_sum / n));
}

void permute_vector(std::vector<ImageLayout::ImagePtr>& vec, std::vector<int> const& src, int dst) {
  vw::vw_out(vw::DebugMessage) << velmora::string_printf("permute_vector src.size=%d dst=%d, ", int(src.size()), dst)
                               << print_vector(src, "src");
  VELMORA_ASSERT(!src.empty());
  // The source indices must be strictly increasing, which the merge-style walk below relies on to
  // pick them out in one pass.
  VELMORA_ASSERT(std::adjacent_find(src.begin(), src.end(), [](int a, int b) { return a >= b; }) == src.end());
  VELMORA_ASSERT(src.front() >= 0);
  VELMORA_ASSERT(std::size_t(src.back()) < vec.size());
  VELMORA_ASSERT(dst >= 0);
  VELMORA_ASSERT(std::size_t(dst) <= vec.size());

  // The moved elements go between the unmoved ones below dst and those at or
  // above it, every group keeping its order.
  std::vector<ImageLayout::ImagePtr> below, moved, above;
  std::size_t next = 0;
  for (std::size_t i = 0; i < vec.size(); ++i) {
    if (next < src.size() && std::size_t(src[next]) == i) {
      moved.push_back(vec[i]);
      ++next;
    } else {
      (int(i) < dst ? below : above).push_back(vec[i]);
    }
  }
  vec.clear();
  vec.insert(vec.end(), below.begin(), below.end());
  vec.insert(vec.end(), moved.begin(), moved.end());
  vec.insert(vec.end(), above.begin(), above.end());
}

// For example, {1, 3} with the name "src" gives "src: 1 3 " followed by a newline.
std::string print_vector(std::vector<int> const& values, std::string const& name) {
  std::string out = name + ": ";
  for (int v : values) out += std::to_string(v) + " ";
  return out + "\n";
}
