// Tile pyramid description: level sizes, tile counts, tile boxes and names,
// field of view, and the "r.info" file.
#include "velmora-common/QuadTreeInfo.h"

#include <algorithm>
#include <climits>
#include <locale>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <vw/Core/Log.h>

#include "common/AbortHandler.h"
#include "common/FilenameUtils.h"

QuadTreeInfo::QuadTreeInfo(vw::BBox2i const& bounding_box, vw::Vector2i const& projection_size,
                           int tile_size, std::string folder, std::string suffix)
    : m_bounding_box(bounding_box),
      m_projection_size(projection_size),
      m_tile_size(tile_size),
      m_folder(std::move(folder)),
      m_suffix(std::move(suffix)) {
  // The level count is derived from the box and the tile size; this constructor does not validate
  // the result.
  m_nlevels = get_nlevels();
  vw::vw_out() << "QuadTreeInfo: tree has " << m_nlevels << " levels\n";
}

// m_folder is set before the read, so a later write_info_file goes back to the same folder.
QuadTreeInfo::QuadTreeInfo(std::string const& folder) : m_folder(folder) {
  std::string const path = info_filename(folder);
  read_fields(XmlNode::from_file(path));
  // Passing the path makes a rejection name the file it came from.
  require_usable(path);
  vw::vw_out(vw::DebugMessage) << "QuadTreeInfo: read from " << path << ", tree has " << m_nlevels
                               << " levels\n";
}

std::string QuadTreeInfo::info_filename(std::string const& folder) { return folder + "/r.info"; }

XmlNode QuadTreeInfo::to_xml() const {
  XmlNode node("QuadTreeInfo");
  // Version 1 is always written; read_fields requires the child but ignores its value.
  node.add_child("version", 1);
  node.add_child("bounding_box", m_bounding_box);
  node.add_child("projection_size", m_projection_size);
  node.add_child("nlevels", m_nlevels);
  node.add_child("tile_size", m_tile_size);
  node.add_child("suffix", m_suffix);
  return node;
}

void QuadTreeInfo::read_fields(XmlNode node) {
  node.assert_name("QuadTreeInfo");
  int version = 0;
  node.get_child("version", version);  // read so that it is required; nothing depends on it
  node.get_child("bounding_box", m_bounding_box);
  node.get_child("projection_size", m_projection_size);
  node.get_child("nlevels", m_nlevels);
  node.get_child("tile_size", m_tile_size);
  node.get_child("suffix", m_suffix);
}

// An empty name gives a message without a file; m_folder is left as it was.
void QuadTreeInfo::from_xml(XmlNode node) {
  read_fields(node);
  require_usable("");
}

void QuadTreeInfo::write_info_file() const {
  std::string const path = info_filename(m_folder);
  // A file the next opening would reject is never written.
  require_usable(path);
  to_xml().to_file(path);
}

std::string QuadTreeInfo::problem() const {
  std::ostringstream out;
  out.imbue(std::locale::classic());  // the message names values as the file holds them
  // Corners far apart would overflow the box's width, so take it in 64 bits.
  long long const w = static_cast<long long>(m_bounding_box.max().x()) - m_bounding_box.min().x();
  long long const h = static_cast<long long>(m_bounding_box.max().y()) - m_bounding_box.min().y();
  // The checks run in order, and each one relies on the earlier ones: get_nlevels needs a positive
  // tile size, and matching get_nlevels makes m_nlevels at least 1, so the shift below is by 0 or
  // more.
  if (w <= 0 || h <= 0) {
    out << "empty bounding box " << m_bounding_box;
  } else if (w > INT_MAX || h > INT_MAX) {
    out << "bounding box " << m_bounding_box << " too large";
  } else if (m_tile_size <= 0) {
    out << "tile size " << m_tile_size << " is not positive";
  } else if (m_projection_size.x() <= 0 || m_projection_size.y() <= 0) {
    out << "projection size " << m_projection_size << " is not positive";
  } else if (m_nlevels != get_nlevels()) {
    // For example: "4 levels where a box of 1000x600 pixels with 256-pixel tiles has 3".
    out << m_nlevels << " levels where a box of " << w << "x" << h << " pixels with " << m_tile_size
        << "-pixel tiles has " << get_nlevels();
  } else if ((static_cast<long long>(m_tile_size) << (m_nlevels - 1)) > INT_MAX) {
    out << "a pyramid of " << m_nlevels << " levels of " << m_tile_size
        << "-pixel tiles is too large";
  } else {
    // The total is summed in 64 bits; passing this check keeps the int sum in count_tiles() within
    // range.
    long long tiles = 0;
    for (int level = 0; level < m_nlevels; ++level) {
      vw::Vector2i const n = valid_tiles_at_level(level);
      tiles += static_cast<long long>(n.x()) * n.y();
    }
    if (tiles > INT_MAX) out << tiles << " tiles are too many";
  }
  return out.str();
}

// Throws std::runtime_error when problem() reports anything, in the form "Damaged tile pyramid
// description 'path': reason".
void QuadTreeInfo::require_usable(std::string const& what) const {
  std::string const p = problem();
  if (p.empty()) return;
  std::string message = "Damaged tile pyramid description";
  if (!what.empty()) message += " '" + what + "'";
  throw std::runtime_error(message + ": " + p);
}

// For example, a 1000x600 box with 256-pixel tiles gives a = 3.906 and log2 1.966, which rounds up
// to 2, so 3 levels. A box that fits one tile gives max(a, 1) = 1, log 0, and 1 level.
int QuadTreeInfo::get_nlevels() const {
  if (m_tile_size <= 0) return 1;
  double const a = static_cast<double>(std::max(m_bounding_box.width(), m_bounding_box.height())) /
                   m_tile_size;
  return static_cast<int>(std::ceil(std::log(std::max(a, 1.0)) / std::log(2.0))) + 1;
}

// Halving rounds up, so 1001 becomes 501. With 3 levels over 1000x600, level 1 is 500x300 and
// level 0 is 250x150.
vw::Vector2i QuadTreeInfo::image_size_at_level(int level) const {
  int w = m_bounding_box.width(), h = m_bounding_box.height();
  for (int l = m_nlevels - 1; l > level; --l) {
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
  return vw::Vector2i(w, h);
}

// t is at least 1, so a default-built object never divides by zero. The ceiling division gives 250
// / 256 -> 1 column.
vw::Vector2i QuadTreeInfo::valid_tiles_at_level(int level) const {
  vw::Vector2i const size = image_size_at_level(level);
  int const t = std::max(m_tile_size, 1);
  vw::Vector2i const tiles((size.x() + t - 1) / t, (size.y() + t - 1) / t);
  vw::vw_out(vw::DebugMessage) << "valid_tiles_at_level(" << level << ")=" << tiles << "\n";
  return tiles;
}

// With the default m_nlevels of -1 the loop does not run and the count is 0.
int QuadTreeInfo::count_tiles() const {
  int total = 0;
  for (int level = 0; level < m_nlevels; ++level) {
    vw::Vector2i const tiles = valid_tiles_at_level(level);
    total += tiles.x() * tiles.y();
  }
  return total;
}

// For example, 1000x600 with 256-pixel tiles gives 4*3 = 12, then 500x300 gives 2*2 = 4, then
// 250x150 gives 1, for 17 in total. It stops at the first level one tile covers, halving the same
// way as image_size_at_level.
int QuadTreeInfo::count_tiles(int width, int height, int tile_size) {
  if (width <= 0 || height <= 0 || tile_size <= 0) return 0;
  int total = 0;
  for (;;) {
    total += ((width + tile_size - 1) / tile_size) * ((height + tile_size - 1) / tile_size);
    if (tile_size >= width && tile_size >= height) return total;
    width = (width + 1) / 2;
    height = (height + 1) / 2;
  }
}

vw::BBox2i QuadTreeInfo::get_bbox(TileIndex const& tile_index) const {
  VELMORA_ASSERT(tile_index.level >= 0);
  VELMORA_ASSERT(tile_index.level < m_nlevels);
  // s is the tile side in full-resolution pixels. With 3 levels of 256-pixel tiles, level 0 has s
  // = 1024, so tile (0, 0) spans 0..1024 even over a 1000x600 box.
  int const s = m_tile_size << (m_nlevels - 1 - tile_index.level);
  return vw::BBox2i(vw::Vector2i(tile_index.x * s, tile_index.y * s),
                    vw::Vector2i((tile_index.x + 1) * s, (tile_index.y + 1) * s));
}

std::string QuadTreeInfo::quadtree_path_string(int x, int y, int level) {
  return TileIndex(x, y, level).relative_name();
}

std::string QuadTreeInfo::compute_tile_filename(int x, int y, int level) const {
  return m_folder + TileIndex(x, y, level).path() + "." + m_suffix;
}

// The vector is cleared first, so the caller's contents are replaced rather than appended to.
void QuadTreeInfo::all_tile_filenames(std::vector<std::string>& filenames) const {
  filenames.clear();
  for (int level = 0; level < m_nlevels; ++level) {
    vw::Vector2i const tiles = valid_tiles_at_level(level);
    for (int j = 0; j < tiles.y(); ++j)
      for (int i = 0; i < tiles.x(); ++i) filenames.push_back(compute_tile_filename(i, j, level));
  }
}

// Every checked name is logged at debug level, and the missing ones are logged again with a mark.
bool QuadTreeInfo::all_tiles_exist(std::vector<std::string>& missing) const {
  missing.clear();
  std::vector<std::string> filenames;
  all_tile_filenames(filenames);
  std::ostream& log = vw::vw_out(vw::DebugMessage);
  log << "Checking all tiles\n";
  for (std::string const& name : filenames) {
    log << "  " << name << "\n";
    if (!filename_exists(name)) {
      log << "  " << name << " IS MISSING\n";
      missing.push_back(name);
    }
  }
  return missing.empty();
}

// For example, a box 1000 pixels wide in a projection 4000 wide gives 90 degrees.
double QuadTreeInfo::get_horizontal_fov_in_degrees() const {
  return static_cast<double>(m_bounding_box.width()) / m_projection_size.x() * 360;
}

double QuadTreeInfo::get_vertical_fov_in_degrees() const {
  // The box height is measured against the 180 degrees the projection height spans.
  return static_cast<double>(m_bounding_box.height()) / m_projection_size.y() * 180;
}

double QuadTreeInfo::get_degrees_per_pixel() const { return 360.0 / m_projection_size.x(); }

std::shared_ptr<Projection> QuadTreeInfo::compute_camera_model() const {
  // The offset is the box minimum, so pixel (0, 0) of the finest level is the projection pixel at
  // that corner.
  return std::make_shared<OffsetSphericalProjection>(vw::Vector2(m_projection_size.cast<double>()),
                                                     vw::Vector2(m_bounding_box.min().cast<double>()));
}

vw::Vector3 QuadTreeInfo::get_center_direction() const {
  vw::Vector2i const& min = m_bounding_box.min();
  vw::Vector2i const& max = m_bounding_box.max();
  // The sum in double: two large corners would overflow an int.
  vw::Vector2i const center(static_cast<int>((static_cast<double>(min.x()) + max.x()) * 0.5),
                            static_cast<int>((static_cast<double>(min.y()) + max.y()) * 0.5));
  // The centre is made relative to min, because the camera model already adds the box offset.
  vw::Vector3 const direction =
      compute_camera_model()->pixel_to_vector(vw::Vector2((center - min).cast<double>()));
  vw::vw_out(vw::DebugMessage) << "Get pan, tilt.  Center vec is " << direction << "\n";
  return direction;
}

void QuadTreeInfo::get_center_pan_tilt(double& pan, double& tilt) const {
  vw::Vector3 const v = get_center_direction();
  double const r = std::hypot(v.x(), v.z());
  // The arguments are (z, x), not (x, z). A direction within 1e-10 of the y axis gets pan 0.
  pan = std::fabs(r) >= 1e-10 ? std::atan2(v.z(), v.x()) : 0.0;
  // y is negated, so a direction above the horizon (negative y in this frame) gives a positive
  // tilt.
  tilt = std::atan2(-v.y(), r);
}
