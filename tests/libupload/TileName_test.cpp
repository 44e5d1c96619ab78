/*
 * Checks tile_relative_name, which gives one quadrant digit per level for column x and row y. In
 * each digit the column bit is worth 1 and the row bit 2. Also checks tile_path, which puts "r"
 * before the name and splits longer names into folders.
 */
#include "libupload/TileName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velmora {
namespace {

TEST(TileName, NamesAndFolders) {
  struct Case {
    unsigned x, y, level;
    const char* relative;
    const char* path;
  };
  // The "r"-prefixed name is cut into 3-character folders before the full name. For 0123012 the
  // folders are "r01" and "230", then comes "r0123012". Names of up to 3 characters get no folder.
  Case const cases[] = {
      {0, 0, 0, "", "/r"},
      {1, 1, 1, "3", "/r3"},
      {3, 2, 2, "31", "/r31"},
      {6, 5, 3, "312", "/r31/r312"},
      {13, 10, 4, "3121", "/r31/r3121"},
      {42, 25, 7, "0123012", "/r01/230/r0123012"},
      {362, 173, 9, "121303212", "/r12/130/321/r121303212"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(tile_relative_name(c.x, c.y, c.level), c.relative) << c.path;
    EXPECT_EQ(tile_path(c.x, c.y, c.level), c.path);
  }
}

TEST(TileName, FolderCountGrowsEveryThreeCharacters) {
  // A name of L characters gets ceil((L - 3) / 3) folders when L > 3.
  for (unsigned level = 0; level < 20; ++level) {
    std::string const path = tile_path(0, 0, level);
    unsigned const length = level + 1;
    // (length - 3 + 2) / 3 is the whole-number ceiling of (length - 3) / 3. For example, level 9
    // has length 10 and gives 3 folders.
    unsigned const folders = length > 3 ? (length - 3 + 2) / 3 : 0;
    // One slash per folder, plus one before the file name.
    EXPECT_EQ(std::count(path.begin(), path.end(), '/'), static_cast<long>(folders + 1)) << path;
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "r" + std::string(level, '0'));
  }
  // Very deep levels stay defined: the high digits come from zero bits.
  EXPECT_EQ(tile_relative_name(3, 0, 34), std::string(32, '0') + "11");
}

}  // namespace
}  // namespace velmora
