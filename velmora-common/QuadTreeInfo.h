// Description of a tile pyramid on disk: where the panorama lies in the full
// spherical projection, the projection's size, the level count, tile size,
// folder and tile file suffix. Stored beside the tiles as "r.info"; from it
// every user of a pyramid derives tile file names, level sizes, tile counts,
// tile boxes and the field of view.
//
// Level l of an n-level pyramid is the full-resolution box halved (rounding
// up) n-1-l times; level 0 fits one tile. Tile pixel (0, 0) of the finest
// level is the projection pixel at the box's minimum corner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <vw/Math/BBox.h>
#include <vw/Math/Vector.h>

#include "velmora-common/Projection.h"
#include "velmora-common/TileIndex.h"
#include "velmora-common/XmlNode.h"

class QuadTreeInfo {
 public:
  // Empty box, projection (0, 0), -1 levels, tile size 0, no folder or suffix.
  QuadTreeInfo() = default;

  // A new pyramid over bounding_box (pixels of the full-resolution
  // projection of size projection_size), with as many levels as the box
  // needs; logs the level count.
  QuadTreeInfo(vw::BBox2i const& bounding_box, vw::Vector2i const& projection_size, int tile_size,
               std::string folder, std::string suffix);

  // Reads folder + "/r.info" and keeps folder as the pyramid's folder. Throws
  // std::runtime_error when the file cannot be read, is not a QuadTreeInfo,
  // lacks a child, or describes a pyramid that cannot be (empty box, tile or
  // projection size not positive, a level count other than the box needs).
  explicit QuadTreeInfo(std::string const& folder);

  // The description file of the pyramid in folder: folder + "/r.info".
  static std::string info_filename(std::string const& folder);

  // Persistence: "version", "bounding_box", "projection_size", "nlevels",
  // "tile_size", "suffix" (the folder is where the file lies, not stored).
  // from_xml rejects a description that cannot be, like the folder constructor.
  XmlNode to_xml() const;
  void from_xml(XmlNode node);
  // Replaces "r.info" in m_folder atomically; throws std::runtime_error naming
  // the file when it cannot be written (the previous file then survives).
  void write_info_file() const;

  // The level count a box of this size needs: 1 for a panorama that fits one
  // tile, one more for each halving beyond.
  int get_nlevels() const;
  // Image size of level l (level m_nlevels-1 and above: the full box).
  vw::Vector2i image_size_at_level(int level) const;
  // Columns and rows of tiles that exist at a level.
  vw::Vector2i valid_tiles_at_level(int level) const;
  // Tiles of the whole described pyramid (0 when it has no levels).
  int count_tiles() const;
  // Tiles of a pyramid over a width x height image; 0 for an empty image or a
  // tile size below 1.
  static int count_tiles(int width, int height, int tile_size);

  // Full-resolution pixels the tile covers, relative to the box's minimum
  // corner and not clipped to the panorama. Requires 0 <= level < m_nlevels.
  vw::BBox2i get_bbox(TileIndex const& tile_index) const;

  // The tile's quadrant-digit name without the leading "r" (TileIndex::relative_name).
  static std::string quadtree_path_string(int x, int y, int level);
  // m_folder + TileIndex(x, y, level).path() + "." + m_suffix; the file need not exist.
  std::string compute_tile_filename(int x, int y, int level) const;
  // Every tile file: level by level, row by row, column by column.
  void all_tile_filenames(std::vector<std::string>& filenames) const;
  // Whether every tile file exists; the missing ones are listed in missing.
  bool all_tiles_exist(std::vector<std::string>& missing) const;

  double get_horizontal_fov_in_degrees() const;
  double get_vertical_fov_in_degrees() const;
  double get_degrees_per_pixel() const;

  // The pyramid as a camera: the spherical projection of m_projection_size
  // moved by the box's minimum corner, so that pixels of the finest level map
  // to directions. (Always spherical: the file does not record Mercator.)
  std::shared_ptr<Projection> compute_camera_model() const;
  // Direction through the box's centre pixel.
  vw::Vector3 get_center_direction() const;
  // Pan = atan2(z, x) (0 straight up or down) and tilt = atan2(-y, hypot(x, z))
  // of the centre direction, in radians.
  void get_center_pan_tilt(double& pan, double& tilt) const;

  vw::BBox2i m_bounding_box;      // panorama pixels within the full-resolution projection
  vw::Vector2i m_projection_size;  // the whole 360 x 180 degree projection
  int m_nlevels = -1;
  int m_tile_size = 0;
  std::string m_folder;
  std::string m_suffix;

 private:
  // Reads the children without judging their values.
  void read_fields(XmlNode node);
  // Empty when the description can be used; otherwise what is wrong with it.
  std::string problem() const;
  void require_usable(std::string const& what) const;
};
