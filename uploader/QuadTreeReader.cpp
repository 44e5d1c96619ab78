// Reading viewer tiles.
#include "uploader/QuadTreeReader.h"

#include <cmath>
#include <exception>

#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>

#include "common/AbortHandler.h"

QuadTreeReader::QuadTreeReader(std::shared_ptr<TileStatusSet> tile_status_set, bool label_levels,
                               QuadTreePager* pager)
    : m_tile_status_set(std::move(tile_status_set)), m_label_levels(label_levels), m_pager(pager) {
  VELMORA_ASSERT(m_tile_status_set);
  // The constructor asserts that the status set is non-null first, because quadtree_info()
  // dereferences it here. The projection is computed once and then shared by every caller of this
  // reader.
  m_camera_model = quadtree_info().compute_camera_model();
}

QuadTreeReader::~QuadTreeReader() = default;

TileNode::Image QuadTreeReader::get_vw_image(int x, int y, int level) const {
  const std::string filename = quadtree_info().compute_tile_filename(x, y, level);
  TileNode::Image image;
  try {
    vw::read_image(image, filename);
  } catch (std::exception const& e) {
    // A tile not written yet or damaged is shown as missing.
    vw::vw_out(vw::DebugMessage, "console") << "Tile not read: " << e.what() << "\n";
    // An unreadable tile returns before the level mark. A missing tile therefore reaches the
    // caller as a 0 x 0 image, never as a marked one.
    return TileNode::Image();
  }
  if (m_label_levels && !mark_level(image, level))
    vw::vw_out(vw::WarningMessage, "console")
        << "Level mark " << level << " does not fit the " << image.cols() << " by " << image.rows()
        << " tile " << filename << "; left unmarked\n";
  return image;
}

bool QuadTreeReader::mark_level(TileNode::Image& image, int level) {
  const int n = image.rows();
  if (image.cols() != n) return false;
  // A level of zero or below paints nothing but still counts as fitting, so no warning is logged
  // for it.
  if (level <= 0) return true;
  // Example: n = 256, level = 5 gives s = 12, g = 3 and d = 128 - (7 * 12) / 2 = 86. That makes 2
  // rows and 3 columns, and the last square ends at 86 + 48 + 12 = 146, which is within 256. Below
  // n = 20, s is 0, so nothing is painted and the result is true.
  const int s = n / 20;
  const int g = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(level))));
  const int d = n / 2 - ((2 * g + 1) * s) / 2;
  // The last column and row of squares decide whether the mark fits.
  const int rows = (level + g - 1) / g;
  const int columns = level < g ? level : g;
  if (d < 0 || d + (columns - 1) * 2 * s + s > n || d + (rows - 1) * 2 * s + s > n) return false;
  const vw::PixelRGB<vw::uint8> red(255, 0, 0);
  for (int i = 0; i < level; ++i) {
    // Squares fill the grid row by row with a gap of one square side between them. Square i sits
    // in column i % g and row i / g.
    const int x0 = d + (i % g) * 2 * s, y0 = d + (i / g) * 2 * s;
    for (int y = y0; y < y0 + s; ++y)
      for (int x = x0; x < x0 + s; ++x) image(x, y) = red;
  }
  return true;
}
