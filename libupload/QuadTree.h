// Upload tile pyramid: streams runs of pixels into square tiles, hands every
// tile over as soon as its last pixel is set, then shrinks it 2x2 into its
// parent (per-channel (a+b)>>1 averages, nested). Only tiles still being
// filled are held in memory: about one band of finest tiles plus ancestors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

// One RGBA pixel, 8 bits per channel, in this byte order.
struct Pixel {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;

  Pixel() = default;
  Pixel(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha)
      : r(red), g(green), b(blue), a(alpha) {}

  // Channel by channel (alpha included) (a + b) >> 1, rounding down.
  Pixel average(Pixel const& other) const {
    return Pixel(static_cast<std::uint8_t>((r + other.r) >> 1),
                 static_cast<std::uint8_t>((g + other.g) >> 1),
                 static_cast<std::uint8_t>((b + other.b) >> 1),
                 static_cast<std::uint8_t>((a + other.a) >> 1));
  }
  bool operator==(Pixel const& other) const = default;
};

// A run of pixels in reading order. A run that reaches the right edge of the
// image continues at column 0 of the next row.
class PixelGroup {
 public:
  PixelGroup(unsigned start_row, unsigned start_column)
      : m_start_row(start_row), m_start_column(start_column) {}

  void add_pixel(Pixel const& pixel) { m_pixels.push_back(pixel); }
  // Appends n pixels at once (the same as n calls of add_pixel).
  void add_pixels(Pixel const* pixels, std::size_t n) {
    m_pixels.insert(m_pixels.end(), pixels, pixels + n);
  }
  void reserve(std::size_t n) { m_pixels.reserve(n); }

  unsigned num_pixels() const { return static_cast<unsigned>(m_pixels.size()); }
  Pixel const& get_pixel(unsigned i) const { return m_pixels.at(i); }
  Pixel const* data() const { return m_pixels.data(); }
  unsigned start_row() const { return m_start_row; }
  unsigned start_column() const { return m_start_column; }

 private:
  unsigned m_start_row;
  unsigned m_start_column;
  std::vector<Pixel> m_pixels;
};

// A tile of the pyramid: level 0 is the single coarsest tile; row and column
// count tiles within the level.
struct TileCoordinate {
  unsigned m_row = 0;
  unsigned m_column = 0;
  unsigned m_level = 0;

  TileCoordinate() = default;
  TileCoordinate(unsigned row, unsigned column, unsigned level)
      : m_row(row), m_column(column), m_level(level) {}

  // Orders by row, then column, then level.
  bool operator<(TileCoordinate const& other) const {
    if (m_row != other.m_row) return m_row < other.m_row;
    if (m_column != other.m_column) return m_column < other.m_column;
    return m_level < other.m_level;
  }
  bool operator==(TileCoordinate const& other) const = default;

  TileCoordinate get_parent() const;
};

// A square tile being filled. New pixels are opaque black, so the part of an
// edge tile outside the image reaches the consumer as opaque black.
class Tile {
 public:
  Tile(unsigned rows, unsigned cols, unsigned expected);

  unsigned get_height() const { return m_rows; }
  unsigned get_width() const { return m_cols; }
  // Pixel writes so far (every set_pixel counts, whether or not it repeats).
  unsigned num_pixels() const { return m_nwritten; }
  unsigned num_expected() const { return m_nexpected; }
  bool is_finished() const { return m_nwritten == m_nexpected; }

  void set_pixel(unsigned row, unsigned col, Pixel const& pixel);
  // Writes n pixels from (row, col) to the right; counts n writes.
  void set_pixels(unsigned row, unsigned col, Pixel const* pixels, unsigned n);
  Pixel const* get_pixel(unsigned row, unsigned col) const;
  // average(average(p[r][c], p[r][c+1]), average(p[r+1][c], p[r+1][c+1])).
  Pixel average_pixels(unsigned row, unsigned col) const;

 private:
  unsigned m_rows;
  unsigned m_cols;
  unsigned m_nexpected;
  unsigned m_nwritten = 0;
  std::unique_ptr<Pixel[]> m_pixels;
};

// Receives finished tiles. The tile is deleted right after the call, so the
// consumer takes what it needs during it.
class TileConsumer {
 public:
  virtual ~TileConsumer() = default;
  virtual void receive_tile(TileCoordinate const& coordinate, Tile const* tile) = 0;
};

class QuadTree {
 public:
  // Throws velmora::Exception when the size is empty or the tile side is not
  // an even number of at least 2 (a tile must shrink into a quarter).
  QuadTree(TileConsumer* consumer, unsigned width, unsigned height, unsigned tile_size);
  ~QuadTree();
  QuadTree(QuadTree const&) = delete;
  QuadTree& operator=(QuadTree const&) = delete;

  unsigned get_width() const { return m_width; }
  unsigned get_height() const { return m_height; }
  unsigned get_tile_size() const { return m_tile_size; }
  // Smallest L >= 1 with tile_size * 2^(L-1) >= max(width, height).
  unsigned get_levels() const;
  // Tile rows and columns of the finest level.
  unsigned get_num_tile_rows() const;
  unsigned get_num_tile_columns() const;
  unsigned get_num_tiles_active() const { return static_cast<unsigned>(m_active_tiles.size()); }

  void set_attribute(std::string const& key, std::string const& value);
  // The empty string when the key is not set.
  std::string get_attribute(std::string const& key) const;
  void delete_attribute(std::string const& key);
  std::map<std::string, std::string> get_attributes() const { return m_attributes; }
  void set_name(std::string const& name) { set_attribute("name", name); }
  std::string get_name() const { return get_attribute("name"); }
  void set_description(std::string const& text) { set_attribute("description", text); }
  std::string get_description() const { return get_attribute("description"); }

  // Adds a run of pixels; finished tiles go to the consumer (and are shrunk
  // into their parents) within this call. Throws velmora::Exception "PixelGroup
  // extends past end of image" for a pixel below the last row.
  void integrate_pixels(PixelGroup const& group);

 private:
  Tile* find_or_create_finest_tile(TileCoordinate const& coordinate);
  void maybe_finish_tile(TileCoordinate coordinate, Tile* tile);
  void decimate_tile(TileCoordinate const& coordinate);

  unsigned m_width;
  unsigned m_height;
  unsigned m_tile_size;
  std::map<std::string, std::string> m_attributes;
  std::map<TileCoordinate, std::unique_ptr<Tile>> m_active_tiles;
  TileConsumer* m_consumer;
};

}  // namespace velmora
