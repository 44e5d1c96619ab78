// The picture grid of a panorama and the shooting order that fills it.
//
// The pictures are kept in shooting order; the user gives only the major
// size (rows when the head shoots down columns, columns when it shoots along
// rows) and the order flags, and every picture's cell follows from its list
// position. Every column (or row) runs in the same direction; a partial last
// column (row) fills its first cells in the shooting direction.
//
// Invariant: after any change of the list, the major size or a flag,
// update_layout() runs before grid_image() is used, so that every picture's
// m_gridloc is the cell the order gives it. Copies share the pictures, so a
// picture's cell belongs to whichever layout was laid out last. No lock: the
// GUI thread edits the layout while pictures are selected, the stitch thread
// reads it once the stitch runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vw/Math/Vector.h>

#include "velmora-common/StitcherImage.h"

class ImageLayout {
public:
  using ImagePtr = std::shared_ptr<VelmoraStitcherImage>;

  ImageLayout() = default;
  // Back to the defaults with no pictures.
  void init() { *this = ImageLayout(); }

  int num_images() const { return int(m_images.size()); }
  // Picture i, null past the end; i must not be negative.
  ImagePtr image(int i) const;
  // List position of cell (x, y), -1 outside the grid; may be at or past the
  // end of the list for the empty cells of a partial last column or row.
  int grid_index(int x, int y) const;
  // The picture in cell (x, y), null outside the grid or for an empty cell.
  ImagePtr grid_image(int x, int y) const;

  // Grid size from the number of pictures, and every picture's cell.
  void update_layout();
  // After pictures were removed: the major size becomes the number of
  // distinct columns (row-first) or rows (column-first) still occupied at the
  // last layout, 5 for an empty list.
  void compress_major_axis();
  // Removes every entry that is this picture; no relayout.
  void delete_image(ImagePtr const& image);
  // Inserts the picture at list position dst (at the end when dst is past
  // it, as for an empty grid cell); no relayout.
  void insert_image(int dst, ImagePtr const& image);

  // Sum of the pictures' EXIF pixel counts; a picture without an EXIF size
  // counts 10 megapixels (with a logged warning).
  std::int64_t num_total_input_pixels() const;
  // Mean EXIF size, 3648 x 2736 standing in for a missing width or height
  // (with a logged warning). The list must not be empty.
  vw::Vector2i mean_input_image_size() const;

  vw::Vector2i m_size;   // (columns, rows) of the last update_layout
  int m_major_size = 5;  // rows when column-first, columns when row-first
  bool m_row_first = false;
  bool m_rightward = true;  // false: the first column is the rightmost
  bool m_downward = true;   // false: the first row is the bottom row
  std::vector<ImagePtr> m_images;  // in shooting order
};

// Moves the elements at the strictly ascending positions src to position dst
// (0 .. size), keeping their order: the result is the unmoved elements below
// dst, the moved ones, then the unmoved ones at dst and above. Bad arguments
// are internal errors.
void permute_vector(std::vector<ImageLayout::ImagePtr>& vec, std::vector<int> const& src, int dst);

// name + ": " + each value followed by a blank + "\n".
std::string print_vector(std::vector<int> const& values, std::string const& name);
