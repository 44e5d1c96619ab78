// The stitcher's project file (".velmora") and the names of its data
// directory (".data"): writing and reading the root element, checking a
// project read from disk, saving and opening.
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include <vw/Core/Log.h>

#include "common/FilenameUtils.h"
#include "libupload/Utils.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"
#include "velmora-common/VelmoraImageMatchSet.h"

namespace {

// The picture file's name without its folders, up to its last dot.
std::string file_stem(VelmoraStitcher::ImagePtr const& image) {
  std::string const name = filename_sans_directory(image->m_filename.string());
  std::string::size_type const dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string size_text(vw::Vector2i const& size) { return velmora::string_printf("%d x %d", size.x(), size.y()); }

}  // namespace

// --- Names ---------------------------------------------------------------------

std::string VelmoraStitcher::velmora_file_from_base(std::string const& base) { return base + ".velmora"; }

// Only the last dot after the last slash counts, so a dot in a folder name is kept:
// "/x/pano.velmora" gives "/x/pano.data", and "/p.v1/pano" gives "/p.v1/pano.data". Only '/' is
// treated as a separator.
std::string VelmoraStitcher::data_directory_from_velmora_file(std::string const& velmora_file) {
  std::string::size_type const slash = velmora_file.rfind('/');
  std::string::size_type const name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string::size_type const dot = velmora_file.rfind('.');
  if (dot == std::string::npos || dot < name_start) return velmora_file + ".data";
  return velmora_file.substr(0, dot) + ".data";
}

// These folders all derive from m_velmora_filename, so they move when the project is opened or
// saved under another path.
std::string VelmoraStitcher::data_directory() const { return data_directory_from_velmora_file(m_velmora_filename); }
std::string VelmoraStitcher::blended_quadtree_directory() const { return data_directory() + "/tiles"; }
std::string VelmoraStitcher::temporary_directory() const { return data_directory() + "/temporary"; }
std::string VelmoraStitcher::debug_directory() const { return data_directory() + "/debug"; }
std::string VelmoraStitcher::projected_directory() const { return data_directory() + "/projected"; }

// The name is worked out afresh on each call from the whole layout, in layout order, so reordering
// the pictures can rename projected files. For stems "pano", "pano" and "pano-2": "pano" occurs
// twice, and taken holds {pano, pano-2}. The first keeps "pano". For the second, k=2 is taken, so
// it becomes "pano-3".
std::string VelmoraStitcher::projected_filename(ImagePtr const& image) const {
  std::string const stem = file_stem(image);
  std::vector<ImagePtr> const& images = m_image_layout.m_images;
  std::multiset<std::string> plain;
  for (ImagePtr const& other : images) plain.insert(file_stem(other));
  std::string name = stem;
  if (plain.count(stem) > 1) {
    // The first picture with this stem in layout order keeps it; each later
    // one takes the first numbered form that no picture's name takes.
    std::set<std::string> taken(plain.begin(), plain.end());
    bool first = true;
    for (ImagePtr const& other : images) {
      if (file_stem(other) != stem) continue;
      std::string other_name = stem;
      if (!first) {
        int k = 2;
        while (taken.count(stem + "-" + std::to_string(k))) ++k;
        other_name = stem + "-" + std::to_string(k);
        taken.insert(other_name);
      }
      first = false;
      // A picture's numbered form depends only on the pictures before it, so the scan can stop at
      // the one asked for.
      if (other == image) {
        name = other_name;
        break;
      }
    }
  }
  return projected_directory() + "/" + name + "_projected.tif";
}

// The projected name always ends in ".tif", so the last dot is that extension's:
// "…/pano-3_projected.tif" becomes "…/pano-3_projected.offset".
std::string VelmoraStitcher::offset_filename(ImagePtr const& image) const {
  std::string const projected = projected_filename(image);
  return projected.substr(0, projected.rfind('.')) + ".offset";
}

// Index 4 gives "<temporary>/mask.4.png".
std::string VelmoraStitcher::mask_filename(int index) const {
  return temporary_directory() + "/mask." + std::to_string(index) + ".png";
}

// --- Project file ------------------------------------------------------------------

XmlNode VelmoraStitcher::to_xml() const {
  // The match set is dereferenced here, so it must exist. vignette_curve is written only when set,
  // and from_xml reads it as optional. from_xml reads no version child.
  XmlNode node("VelmoraStitcher");
  node.add_child("version", 3);
  node.add_child("stitcher_version", m_stitcher_version);
  node.add_child("stitcher_platform", m_stitcher_platform);
  node.add_child("logfile", m_logfile);
  XmlNode images("vector");
  for (ImagePtr const& image : m_image_layout.m_images) images.add_child("elt", image->to_xml());
  node.add_child("images", images);
  node.add_child("grid_size", m_image_layout.m_size);
  node.add_child("layout_row_first", m_image_layout.m_row_first);
  node.add_child("layout_rightward", m_image_layout.m_rightward);
  node.add_child("layout_downward", m_image_layout.m_downward);
  node.add_child("match_set", m_match_set->to_xml());
  if (m_vignette_curve) node.add_child("vignette_curve", m_vignette_curve->params());
  node.add_child("composite_bbox_proj", m_composite_bbox_proj);
  node.add_child("notes", get_notes());
  node.add_child("pixels_per_radian", m_pixels_per_radian);
  node.add_child("capture_time", m_capture_time);
  return node;
}

// Pictures are appended to whatever the layout already holds, and children other than "elt" are
// skipped.
void VelmoraStitcher::from_xml(XmlNode node, ImageMatchSet::NamedMatchLists* read_ahead) {
  node.assert_name("VelmoraStitcher");
  XmlNode const images = node.get_child("images");
  images.assert_name("vector");
  for (auto const& [key, element] : images.children()) {
    if (key != "elt") continue;
    auto image = std::make_shared<VelmoraStitcherImage>();
    image->from_xml(element);
    m_image_layout.m_images.push_back(image);
  }

  ImageLayout& layout = m_image_layout;
  node.get_child("grid_size", layout.m_size);
  // A project without these children gets a column-first, rightward, downward layout.
  layout.m_row_first = false;
  layout.m_rightward = true;
  layout.m_downward = true;
  node.get_child_optional("layout_row_first", layout.m_row_first);
  node.get_child_optional("layout_rightward", layout.m_rightward);
  node.get_child_optional("layout_downward", layout.m_downward);
  // This runs after the size and shooting order are read, and may lay the pictures out again. It
  // comes before the match set, which finds its pictures by file rather than by position.
  check_layout("Reading the project");

  // The match set names its pictures by file; they resolve to the pictures
  // just read (a later picture with the same path wins).
  ImageMatchSet::ImageMap pictures;
  for (ImagePtr const& image : layout.m_images) pictures[image->m_filename] = image;
  m_match_set->from_xml(node.get_child("match_set"), pictures, read_ahead);

  // The coefficients are passed through VignetteCurve::checked, so a bad curve in the file fails
  // the read instead of reaching the corrector.
  vw::math::Vector<double, 0> coeffs(2);
  if (node.get_child_optional("vignette_curve", coeffs))
    m_vignette_curve = std::make_shared<VignetteCurve>(VignetteCurve::checked(coeffs, "the project file"));

  // Seeding with the current box means an absent child leaves the stitcher's box as it was.
  vw::BBox2i box = m_composite_bbox_proj;
  if (node.get_child_optional("composite_bbox_proj", box)) m_composite_bbox_proj = box;

  std::string notes;
  node.get_child_optional("notes", notes);
  {
    // m_notes is assigned under m_notes_mutex. The file is parsed before the lock is taken, so the
    // lock covers only the assignment.
    std::lock_guard<std::mutex> lock(m_notes_mutex);
    m_notes = notes;
  }
  // When the child is absent the scale is 100. Zero, a negative value, infinity or NaN throws;
  // !isfinite catches NaN, which the <= 0 test would let through.
  m_pixels_per_radian = 100;
  node.get_child_optional("pixels_per_radian", m_pixels_per_radian);
  if (!std::isfinite(m_pixels_per_radian) || m_pixels_per_radian <= 0)
    throw std::runtime_error(velmora::string_printf(
        "Reading the project: the output scale (pixels_per_radian) %g is not a positive number",
        m_pixels_per_radian));
  // Each field is cleared before its optional read, so a value held from before does not survive a
  // file that lacks it.
  m_capture_time.clear();
  node.get_child_optional("capture_time", m_capture_time);
  m_logfile.clear();
  node.get_child_optional("logfile", m_logfile);
  m_stitcher_version.clear();
  node.get_child_optional("stitcher_version", m_stitcher_version);
  m_stitcher_platform.clear();
  node.get_child_optional("stitcher_platform", m_stitcher_platform);
}

// The reader is handed to the parser, so match lists under any of the three element names are
// collected into matches while the file is read. from_xml then passes them on to the match set.
void VelmoraStitcher::read_project_file(std::string const& path) {
  ImageMatchSet::NamedMatchLists matches;
  XmlNode::ChildReader const reader =
      ImageMatchSet::match_sets_reader({"match_set", "ImageMatchSet", "match_sets"}, matches);
  from_xml(XmlNode::from_file(path, &reader), &matches);
}

void VelmoraStitcher::check_layout(std::string const& context) {
  ImageLayout& layout = m_image_layout;
  vw::Vector2i const size = layout.m_size;
  int const count = layout.num_images();
  std::int64_t const cells = std::int64_t(size.x()) * std::int64_t(size.y());
  int const major = layout.m_row_first ? size.x() : size.y();
  if (size.x() < 0 || size.y() < 0 || cells > INT_MAX)
    throw std::runtime_error(context + ": the picture grid of " + size_text(size) + " cells is not a valid size");
  if (count == 0) {
    // Without pictures the grid has no cells; the major size keeps its
    // default until pictures are added.
    if (major >= 1) layout.m_major_size = major;
    return;
  }
  if (major < 1)
    throw std::runtime_error(context + ": the picture grid of " + size_text(size) + " cells has no " +
                             (layout.m_row_first ? "column" : "row") + " for its " + std::to_string(count) +
                             " pictures");
  layout.m_major_size = major;

  // Every picture i must have a valid cell whose grid index is i, and the cells must hold all
  // pictures. With 12 cells and 13 pictures the layout is redone with a warning rather than an
  // error.
  bool consistent = cells >= count;
  for (int i = 0; consistent && i < count; ++i) {
    VelmoraStitcherImage const& image = *layout.m_images[std::size_t(i)];
    consistent = image.m_gridloc_valid && layout.grid_index(image.m_gridloc.x(), image.m_gridloc.y()) == i;
  }
  if (consistent) return;
  vw::vw_out(vw::WarningMessage) << "warning: " << context << ": the grid cells of the pictures do not match the "
                                 << size_text(size) << " grid and its shooting order; laying the pictures out again\n";
  layout.update_layout();
}

// The data folder sits beside the project file just written, so only its last level needs
// creating. A folder that already exists sets no error.
void VelmoraStitcher::save_project_file() const {
  to_xml().to_file(m_velmora_filename);
  std::string const directory = data_directory();
  std::error_code error;
  std::filesystem::create_directory(directory, error);
  if (error)
    throw std::runtime_error("Saving the project " + m_velmora_filename + ": could not create the data folder " +
                             directory + ": " + error.message());
}

// Read errors are rethrown with the path prepended. The filename is set only after a successful
// read, and the tiles folder is resolved against that new path, so this order must hold.
void VelmoraStitcher::open_project_file(std::string const& path) {
  try {
    read_project_file(path);
  } catch (std::exception const& e) {
    throw std::runtime_error("Could not open the project " + path + ": " + e.what());
  }
  m_velmora_filename = path;
  std::string const tiles = blended_quadtree_directory();
  // A project with no pyramid info file opens without tiles, and the quadtree state is left
  // untouched.
  if (!filename_exists(QuadTreeInfo::info_filename(tiles))) return;
  try {
    m_quadtree_info = QuadTreeInfo(tiles);
    m_tile_status_set = std::make_shared<TileStatusSet>(m_quadtree_info, 0);
  } catch (std::exception const& e) {
    // The project itself is sound: it opens without its pyramid, which a new
    // stitch rebuilds.
    vw::vw_out(vw::WarningMessage) << "warning: opening the project " << path
                                   << " without its tiles: " << e.what() << "\n";
    m_quadtree_info = QuadTreeInfo();
    m_tile_status_set.reset();
  }
}

void VelmoraStitcher::print_images(std::string const& label) const {
  std::ostream& out = vw::vw_out(vw::DebugMessage);
  out << "print_images " << label << "\n";
  for (int i = 0; i < m_image_layout.num_images(); ++i) {
    ImagePtr const& image = m_image_layout.m_images[std::size_t(i)];
    out << "images[" << i << "]:" << image->info() << " x=" << image->m_gridloc.x() << " y=" << image->m_gridloc.y()
        << " camera_model.size_in_pixels=" << image->m_camera_model.pixel_size << "\n";
  }
}
