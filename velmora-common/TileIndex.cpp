// Tile addresses and their quadrant-digit names.
#include "velmora-common/TileIndex.h"

#include "common/AbortHandler.h"
#include "libupload/TileName.h"
#include "libupload/Utils.h"

std::string TileIndex::name() const { return velmora::string_printf("(x:%d y:%d l:%d)", x, y, level); }

// Division truncates toward zero, so a negative column or row halves upward: x = -1 gives parent x
// 0. Level 0 gives level -1.
TileIndex TileIndex::parent() const { return TileIndex(x / 2, y / 2, level - 1); }

// four must have room for four entries. They are filled row by row: top-left, top-right,
// bottom-left, bottom-right.
void TileIndex::get_children(TileIndex* four) const {
  four[0] = TileIndex(2 * x, 2 * y, level + 1);
  four[1] = TileIndex(2 * x + 1, 2 * y, level + 1);
  four[2] = TileIndex(2 * x, 2 * y + 1, level + 1);
  four[3] = TileIndex(2 * x + 1, 2 * y + 1, level + 1);
}

std::string TileIndex::relative_name() const {
  VELMORA_ASSERT(x>=0 && y>=0);
  // A negative level is passed on as 0, so it names the same as level 0.
  return velmora::tile_relative_name(static_cast<unsigned>(x), static_cast<unsigned>(y),
                                     static_cast<unsigned>(level > 0 ? level : 0));
}

std::string TileIndex::absolute_name() const { return "r" + relative_name(); }

std::string TileIndex::path() const {
  VELMORA_ASSERT(x>=0 && y>=0);
  // Levels are clamped the same way as in relative_name.
  return velmora::tile_path(static_cast<unsigned>(x), static_cast<unsigned>(y),
                            static_cast<unsigned>(level > 0 ? level : 0));
}

std::ostream& operator<<(std::ostream& out, TileIndex const& tile) { return out << tile.name(); }
