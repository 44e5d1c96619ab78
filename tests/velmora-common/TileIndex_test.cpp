/*
 * Checks TileIndex, a tile address of x, y and pyramid level: the names and directory paths built
 * from its digits, its parent and children, its text form, its ordering, and the assertion that
 * rejects negative coordinates.
 */
#include "velmora-common/TileIndex.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(TileIndex, NamesAndPathsOfTheReferenceTiles) {
  struct Case {
    TileIndex tile;
    const char* absolute;
    const char* path;
  };
  // Each level adds the digit x%2 + 2*(y%2): (6, 5, 3) has parent (3, 2, 2), named r31, and adds 0
  // + 2 to make r312; directories are the name's leading three-character groups, so r0123012 lies
  // in /r01/230.
  Case const cases[] = {
      {TileIndex(0, 0, 0), "r", "/r"},
      {TileIndex(1, 1, 1), "r3", "/r3"},
      {TileIndex(3, 2, 2), "r31", "/r31"},
      {TileIndex(6, 5, 3), "r312", "/r31/r312"},
      {TileIndex(13, 10, 4), "r3121", "/r31/r3121"},
      {TileIndex(42, 25, 7), "r0123012", "/r01/230/r0123012"},
      {TileIndex(362, 173, 9), "r121303212", "/r12/130/321/r121303212"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(c.tile.absolute_name(), c.absolute) << c.tile;
    EXPECT_EQ(c.tile.relative_name(), std::string(c.absolute).substr(1)) << c.tile;
    EXPECT_EQ(c.tile.path(), c.path) << c.tile;
  }
}

TEST(TileIndex, ParentChildrenAndText) {
  EXPECT_EQ(TileIndex(5, 3, 3).parent(), TileIndex(2, 1, 2));
  TileIndex children[4];
  // Children come in row order, (2x, 2y), (2x+1, 2y), (2x, 2y+1), (2x+1, 2y+1), and each one
  // halves back to its parent.
  TileIndex(2, 1, 2).get_children(children);
  EXPECT_EQ(children[0], TileIndex(4, 2, 3));
  EXPECT_EQ(children[1], TileIndex(5, 2, 3));
  EXPECT_EQ(children[2], TileIndex(4, 3, 3));
  EXPECT_EQ(children[3], TileIndex(5, 3, 3));
  for (TileIndex const& child : children) EXPECT_EQ(child.parent(), TileIndex(2, 1, 2));

  EXPECT_EQ(TileIndex(42, 25, 7).name(), "(x:42 y:25 l:7)");
  std::ostringstream text;
  text << TileIndex();
  EXPECT_EQ(text.str(), "(x:0 y:0 l:0)");
}

TEST(TileIndex, OrderedByLevelThenXThenY) {
  EXPECT_LT(TileIndex(1, 0, 1), TileIndex(0, 0, 2));  // the level decides first
  EXPECT_LT(TileIndex(0, 5, 3), TileIndex(1, 0, 3));  // then x, before y
  EXPECT_LT(TileIndex(1, 0, 3), TileIndex(1, 1, 3));
  EXPECT_FALSE(TileIndex(1, 1, 3) < TileIndex(1, 1, 3));
  EXPECT_NE(TileIndex(1, 1, 3), TileIndex(1, 1, 2));
}

TEST(TileIndexDeathTest, NegativeCoordinatesHaveNoName) {
  // path() fails the assertion and exits with code 1 when x is -1.
  EXPECT_EXIT(TileIndex(-1, 0, 2).path(), testing::ExitedWithCode(1),
              "failed assertion `x>=0 && y>=0'");
}

}  // namespace
