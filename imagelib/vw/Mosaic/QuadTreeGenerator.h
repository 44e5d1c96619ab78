// Tile pyramid writer: cuts an RGBA image into square tiles at every level of
// a quadtree, from the single root tile (the image reduced by 2^K) down to
// the image at full resolution (level K, K = ceil(log2(longer side / tile))).
//
// Traversal is depth-first in quadrant order (digit = x bit + 2 * y bit), so
// the source is read once, in tile-sized pieces, with locality that suits a
// block-cached lazy view. Only the tiles on the current path and their
// siblings are held: memory is about 4 tiles per level. A parent tile is the
// 2x2 box average (rounded) of its children's pixels; a child outside the
// image counts as transparent. Tiles that do not meet the image are not
// written; edge tiles are written full size (transparent outside, which a
// JPEG file stores as black) unless cropping is on.
//
// Tile names are the quadrant digits from the root ("" is the root tile);
// the path function turns a name into a file path without the extension.
#pragma once

#include <functional>
#include <string>

#include <vw/Core/ProgressCallback.h>
#include <vw/Image/ImageView.h>
#include <vw/Image/ImageViewRef.h>
#include <vw/Image/PixelTypes.h>

namespace vw::mosaic {

class QuadTreeGenerator {
public:
  using pixel_type = PixelRGBA<uint8>;
  using image_path_func_type = std::function<std::string(QuadTreeGenerator const&, std::string const&)>;

  // The JPEG quality of every tile: high enough that the 2x2 averaging of
  // parents does not build up visible blocking, about 25 KB per tile.
  static constexpr int jpeg_quality = 90;

  // tree_name: the root folder of the tiles.
  QuadTreeGenerator(std::string tree_name, ImageViewRef<pixel_type> source);

  void set_tile_size(int32 size);
  void set_file_type(std::string type) { m_file_type = std::move(type); }
  void set_crop_images(bool crop) { m_crop_images = crop; }
  void set_image_path_func(image_path_func_type func) { m_path_func = std::move(func); }

  std::string const& get_name() const { return m_name; }
  int32 get_tile_size() const { return m_tile_size; }
  std::string const& get_file_type() const { return m_file_type; }
  // The deepest level, K; the tree has K + 1 levels.
  int32 get_tree_levels() const;

  // Writes every tile that meets the image, overwriting existing files.
  // Progress runs over the finest-level tiles; a requested abort throws
  // vw::Aborted between tiles (the tiles written so far stay).
  void generate(ProgressCallback const& progress = ProgressCallback::dummy_instance());

  // name -> the root folder + "/" + path_in_chunks("r" + name, 3).
  static std::string tiered_image_path(QuadTreeGenerator const& gen, std::string const& name);
  // root + "/" + one folder per chunk-character piece of "r" + name that
  // starts before its length minus chunk + "/" + "r" + name.
  static std::string tiered_path(std::string const& root, std::string const& name, int chunk);
  // name -> the root folder + "/" + "r" + name (all tiles in one folder).
  static std::string simple_image_path(QuadTreeGenerator const& gen, std::string const& name);

private:
  bool make_tile(ImageView<pixel_type>& tile, std::string& name, int32 level, int32 x, int32 y, int32 levels,
                 ProgressCallback const& progress, int64& leaves_done, int64 leaves_total);
  void write_tile(ImageView<pixel_type> const& tile, std::string const& name, int32 level, int32 x, int32 y,
                  int32 levels) const;

  std::string m_name;
  ImageViewRef<pixel_type> m_source;
  int32 m_tile_size = 256;
  std::string m_file_type = "jpg";
  bool m_crop_images = true;
  image_path_func_type m_path_func;
};

// Halves four equally sized tiles laid out 2x2 (any of them empty meaning
// transparent) into one tile of the same size: each pixel the rounded mean
// of the 2x2 children pixels below it.
void reduce_children(ImageView<PixelRGBA<uint8>> const children[4], ImageView<PixelRGBA<uint8>>& parent,
                     int32 tile_size);

}  // namespace vw::mosaic
