// Upload tile pyramid: runs of pixels -> finest tiles -> 2x2 shrinking upward.
#include "libupload/QuadTree.h"

#include <algorithm>
#include <string>

#include "libupload/AbortHandler.h"
#include "libupload/Exception.h"
#include "libupload/Log.h"
#include "libupload/Utils.h"

namespace velmora {

TileCoordinate TileCoordinate::get_parent() const {
  // Halving row and column finds the tile covering this one's area one level coarser: (5, 3, 4)
  // becomes (2, 1, 3).
  VELMORA_ASSERT(m_level > 0 && "m_level > 0");
  return TileCoordinate(m_row >> 1, m_column >> 1, m_level - 1);
}

// ---------------------------------------------------------------- Tile

Tile::Tile(unsigned rows, unsigned cols, unsigned expected)
    : m_rows(rows), m_cols(cols), m_nexpected(expected),
      m_pixels(new Pixel[static_cast<std::size_t>(rows) * cols]) {
  // Pixels never written stay opaque black, which is what the consumer sees outside the image on
  // edge tiles.
  std::fill(m_pixels.get(), m_pixels.get() + static_cast<std::size_t>(rows) * cols,
            Pixel(0, 0, 0, 255));
}

void Tile::set_pixel(unsigned row, unsigned col, Pixel const& pixel) {
  set_pixels(row, col, &pixel, 1);
}

void Tile::set_pixels(unsigned row, unsigned col, Pixel const* pixels, unsigned n) {
  // The run must end within this tile row; n > m_cols - col is the overflow-free form of col + n >
  // m_cols.
  if (row >= m_rows || col >= m_cols || n > m_cols - col) {
    vlog(0) << "Tile::set_pixel: index out of range: " << row << ", " << col << std::endl;
    vlog(0) << "Tile::set_pixel:  m_rows: " << m_rows << " m_cols: " << m_cols << std::endl;
    throw Exception("Index out of range.");
  }
  std::copy(pixels, pixels + n, m_pixels.get() + static_cast<std::size_t>(row) * m_cols + col);
  // The counter adds writes, not distinct pixels, so the tile counts as finished once the number
  // of writes reaches the expected count.
  m_nwritten += n;
}

Pixel const* Tile::get_pixel(unsigned row, unsigned col) const {
  if (row >= m_rows || col >= m_cols) {
    vlog(0) << "Tile::get_pixel: index out of range" << std::endl;
    throw Exception("Index out of range.");
  }
  return m_pixels.get() + static_cast<std::size_t>(row) * m_cols + col;
}

Pixel Tile::average_pixels(unsigned row, unsigned col) const {
  // row and col must leave room for the 2x2 block: at most rows - 2 and cols - 2.
  if (row + 1 >= m_rows || col + 1 >= m_cols) {
    vlog(0) << "Tile::average_pixels: index out of range" << std::endl;
    throw Exception("Index out of range.");
  }
  Pixel const* upper = m_pixels.get() + static_cast<std::size_t>(row) * m_cols + col;
  Pixel const* lower = upper + m_cols;
  return upper[0].average(upper[1]).average(lower[0].average(lower[1]));
}

// ---------------------------------------------------------------- QuadTree

namespace {

// Rounds up: ceil_div(1000, 256) is 4.
unsigned ceil_div(unsigned a, unsigned b) { return a / b + (a % b != 0 ? 1u : 0u); }

// Largest tile side accepted: a tile's pixel count must fit the write counter.
constexpr unsigned max_tile_size = 32768;

}  // namespace

QuadTree::QuadTree(TileConsumer* consumer, unsigned width, unsigned height, unsigned tile_size)
    : m_width(width), m_height(height), m_tile_size(tile_size), m_consumer(consumer) {
  if (width == 0 || height == 0)
    throw Exception(string_printf("Cannot cut an empty image (%ux%u pixels) into tiles.",
                                  width, height));
  // An even side is needed because decimation writes each child into a half-size quadrant of its
  // parent.
  if (tile_size < 2 || tile_size % 2 != 0 || tile_size > max_tile_size)
    throw Exception(string_printf("Invalid tile size %u.", tile_size));
  // Default upload attributes; "levels" is computed once here from the size and tile side.
  m_attributes["description"] = "";
  m_attributes["field_of_view"] = "0";
  m_attributes["gear_id"] = "0";
  m_attributes["height"] = std::to_string(height);
  m_attributes["is_private"] = "false";
  m_attributes["levels"] = std::to_string(get_levels());
  m_attributes["name"] = "New Velmora";
  m_attributes["resolution"] = "0";
  m_attributes["taken"] = "Today";
  m_attributes["width"] = std::to_string(width);
}

QuadTree::~QuadTree() = default;

unsigned QuadTree::get_levels() const {
  std::uint64_t const longer = std::max(m_width, m_height);
  unsigned levels = 1;
  while ((static_cast<std::uint64_t>(m_tile_size) << (levels - 1)) < longer) ++levels;
  return levels;
}

unsigned QuadTree::get_num_tile_rows() const { return ceil_div(m_height, m_tile_size); }
unsigned QuadTree::get_num_tile_columns() const { return ceil_div(m_width, m_tile_size); }

void QuadTree::set_attribute(std::string const& key, std::string const& value) {
  m_attributes[key] = value;
}

std::string QuadTree::get_attribute(std::string const& key) const {
  auto const found = m_attributes.find(key);
  return found == m_attributes.end() ? std::string() : found->second;
}

void QuadTree::delete_attribute(std::string const& key) { m_attributes.erase(key); }

Tile* QuadTree::find_or_create_finest_tile(TileCoordinate const& coordinate) {
  auto found = m_active_tiles.find(coordinate);
  if (found != m_active_tiles.end()) return found->second.get();
  unsigned const top = coordinate.m_row * m_tile_size;
  unsigned const left = coordinate.m_column * m_tile_size;
  // Only the pixels inside the image are expected: with width 1000 and tile 256, column 3 starts
  // at 768 and holds 232 columns.
  unsigned const expected =
      std::min(m_tile_size, m_height - top) * std::min(m_tile_size, m_width - left);
  auto tile = std::make_unique<Tile>(m_tile_size, m_tile_size, expected);
  Tile* raw = tile.get();
  m_active_tiles.emplace(coordinate, std::move(tile));
  return raw;
}

void QuadTree::integrate_pixels(PixelGroup const& group) {
  unsigned const count = group.num_pixels();
  vlog(40) << "QuadTree::integrate_pixels: integrating " << count << " pixels starting at ("
           << group.start_row() << ", " << group.start_column() << ")" << std::endl;
  if (count == 0) return;

  // Pixels always enter at the finest level, levels - 1.
  unsigned const finest = get_levels() - 1;
  unsigned row = group.start_row();
  unsigned column = group.start_column();
  Pixel const* pixels = group.data();
  unsigned done = 0;
  Tile* tile = nullptr;
  TileCoordinate coordinate;

  // The run is walked in segments that stay within one tile row: every pixel
  // of a segment lies in the same tile, so the tile only changes between them.
  while (done < count) {
    if (row >= m_height || column >= m_width) {
      vlog(0) << "QuadTree::integrate_pixels: PixelGroup extends past end of image" << std::endl;
      throw Exception("PixelGroup extends past end of image");
    }
    TileCoordinate const here(row / m_tile_size, column / m_tile_size, finest);
    // Before moving to another tile the previous one is offered for completion, so a tile finished
    // mid-run is handed over and freed at once.
    if (tile == nullptr || !(here == coordinate)) {
      if (tile != nullptr) maybe_finish_tile(coordinate, tile);
      coordinate = here;
      tile = find_or_create_finest_tile(coordinate);
    }
    unsigned const tile_column = column % m_tile_size;
    // A segment stops at the end of the run, the tile's right edge or the image's right edge: tile
    // 256, width 1000, column 900 and 300 pixels left give min(300, 124, 100) = 100.
    unsigned const n = std::min({count - done, m_tile_size - tile_column, m_width - column});
    tile->set_pixels(row % m_tile_size, tile_column, pixels + done, n);
    done += n;
    column += n;
    // A run reaching the right edge continues at column 0 of the next row, possibly in another
    // tile row.
    if (column == m_width) {
      column = 0;
      ++row;
    }
  }
  // The last tile touched is checked here since the loop only checks a tile when leaving it.
  maybe_finish_tile(coordinate, tile);
}

void QuadTree::maybe_finish_tile(TileCoordinate coordinate, Tile* tile) {
  VELMORA_ASSERT(tile && "tile");
  if (!tile->is_finished()) return;
  vlog(40) << "QuadTree::maybe_finish_tile: tile (" << coordinate.m_row << ", "
           << coordinate.m_column << ", " << coordinate.m_level << ") is finished" << std::endl;
  // The consumer sees the tile before it is shrunk and erased; the pointer it got dies with the
  // erase below.
  if (m_consumer != nullptr) m_consumer->receive_tile(coordinate, tile);
  // The root (0, 0, 0) has no parent, so it is only handed over; with one level the single finest
  // tile is the root.
  if (!(coordinate == TileCoordinate(0, 0, 0))) decimate_tile(coordinate);
  // Erasing comes after decimation because decimate_tile looks the child up in the map.
  m_active_tiles.erase(coordinate);
}

void QuadTree::decimate_tile(TileCoordinate const& coordinate) {
  auto const found = m_active_tiles.find(coordinate);
  if (found == m_active_tiles.end()) {
    vlog(0) << "QuadTree::decimate_tile: invalid coordinate" << std::endl;
    throw Exception("Invalid coordinate");
  }
  if (coordinate.m_level == 0) {
    vlog(0) << "QuadTree::decimate_tile: condensing lowest level isn't possible" << std::endl;
    throw Exception("Trying to decimate lowest level. Not possible.");
  }
  Tile const& child = *found->second;
  TileCoordinate const parent = coordinate.get_parent();
  vlog(40) << "QuadTree::decimate_tile: condensing tile: (" << coordinate.m_row << ", "
           << coordinate.m_column << ", " << coordinate.m_level << ") to (" << parent.m_row
           << ", " << parent.m_column << ", " << parent.m_level << ")" << std::endl;

  auto parent_found = m_active_tiles.find(parent);
  if (parent_found == m_active_tiles.end()) {
    // Tile rows and columns of the child's level: the image there measures
    // ceil(size / 2^(finest - level)) pixels.
    unsigned const shift = get_levels() - 1 - coordinate.m_level;
    unsigned const level_width =
        static_cast<unsigned>((static_cast<std::uint64_t>(m_width) + (1ull << shift) - 1) >> shift);
    unsigned const level_height =
        static_cast<unsigned>((static_cast<std::uint64_t>(m_height) + (1ull << shift) - 1) >> shift);
    unsigned const child_rows = ceil_div(level_height, m_tile_size);
    unsigned const child_columns = ceil_div(level_width, m_tile_size);
    unsigned expected = m_tile_size * m_tile_size;
    // A parent fed by one child column or row expects half the pixels: width 600, tile 256 gives 3
    // finest columns, so parent column 1 gets only its left half, 32768 of 65536 pixels; the last
    // parent row and column, when both are odd, expect a quarter.
    if (child_rows % 2 == 1 && parent.m_row == ceil_div(child_rows, 2) - 1) expected /= 2;
    if (child_columns % 2 == 1 && parent.m_column == ceil_div(child_columns, 2) - 1) expected /= 2;
    parent_found =
        m_active_tiles.emplace(parent, std::make_unique<Tile>(m_tile_size, m_tile_size, expected))
            .first;
  }
  Tile* parent_tile = parent_found->second.get();

  unsigned const half = m_tile_size / 2;
  // Child parity picks the quadrant: an odd row lands in the lower half, an odd column in the
  // right half.
  unsigned const row_offset = (coordinate.m_row % 2) * half;
  unsigned const column_offset = (coordinate.m_column % 2) * half;
  std::vector<Pixel> row_buffer(half);
  // Each pair of child rows becomes one parent row of half pixels, black padding included, so each
  // child adds tile_size^2 / 4 writes to its parent.
  for (unsigned r = 0; r < m_tile_size; r += 2) {
    for (unsigned c = 0; c < m_tile_size; c += 2) row_buffer[c / 2] = child.average_pixels(r, c);
    parent_tile->set_pixels(row_offset + r / 2, column_offset, row_buffer.data(), half);
  }
  // Finishing a parent recurses: it is handed over and shrunk in turn, possibly all the way to the
  // root.
  maybe_finish_tile(parent, parent_tile);
}

}  // namespace velmora
