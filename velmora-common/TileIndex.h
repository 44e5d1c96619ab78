// Address of one tile of a panorama's tile pyramid (column, row, level;
// level 0 is the single coarsest tile) and the tile's name and path on disk.
// The name is the quadrant-digit rule shared with the upload library
// (libupload/TileName.h), so stitched tiles and uploaded tiles agree.
#pragma once

#include <ostream>
#include <string>

struct TileIndex {
  int x = 0;      // column, 0 at the left
  int y = 0;      // row, 0 at the top
  int level = 0;  // 0 = coarsest

  TileIndex() = default;
  TileIndex(int x_, int y_, int level_) : x(x_), y(y_), level(level_) {}

  // By level first, then x, then y: the key order of the pass-2 scheduler.
  friend bool operator<(TileIndex const& a, TileIndex const& b) {
    if (a.level != b.level) return a.level < b.level;
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
  }
  friend bool operator==(TileIndex const& a, TileIndex const& b) {
    return a.x == b.x && a.y == b.y && a.level == b.level;
  }
  friend bool operator!=(TileIndex const& a, TileIndex const& b) { return !(a == b); }

  // "(x:%d y:%d l:%d)", for logs.
  std::string name() const;
  // (x / 2, y / 2, level - 1).
  TileIndex parent() const;
  // The four children at level + 1: (2x, 2y), (2x+1, 2y), (2x, 2y+1), (2x+1, 2y+1).
  void get_children(TileIndex* four) const;
  // One quadrant digit per level, coarsest first; "" at level 0. Requires
  // x >= 0 and y >= 0.
  std::string relative_name() const;
  // "r" + relative_name().
  std::string absolute_name() const;
  // Path below the pyramid folder without the suffix, e.g. "/r01/230/r0123012".
  std::string path() const;
};

std::ostream& operator<<(std::ostream& out, TileIndex const& tile);
