#include "velmora-common/TranslatedQuadtreePath.h"

#include <gtest/gtest.h>

#include <vw/Image/ImageView.h>

#include "velmora-common/TileIndex.h"

namespace {

TEST(TranslatedQuadtreePath, NamesAreCutIntoThreeCharacterFolders) {
  struct Case {
    const char* name;
    const char* path;
  } const cases[] = {
      {"", "tiles/r"},
      {"01", "tiles/r01"},
      {"012", "tiles/r01/r012"},
      {"01230", "tiles/r01/r01230"},
      {"012301", "tiles/r01/230/r012301"},
      {"0123012", "tiles/r01/230/r0123012"},
  };
  for (auto const& c : cases) EXPECT_EQ(get_translated_quadtree_path("tiles", c.name, 3), c.path) << c.name;
}

// A generator rooted at a tile names its own tiles from "", the path function
// puts them where the whole pyramid keeps the tiles of those names.
TEST(TranslatedQuadtreePath, GeneratedNamesContinueThePrefix) {
  vw::mosaic::QuadTreeGenerator generator("/data/tiles", vw::ImageView<vw::PixelRGBA<vw::uint8>>(1, 1));
  TranslatedQuadtreePath const path("21");
  EXPECT_EQ(path(generator, ""), "/data/tiles/r21");
  EXPECT_EQ(path(generator, "0"), "/data/tiles/r21/r210");
  EXPECT_EQ(path(generator, "03"), "/data/tiles/r21/r2103");
  // The same files as the pyramid's own naming of those tiles.
  EXPECT_EQ(path(generator, "03"), "/data/tiles" + TileIndex(5, 9, 4).path());
  EXPECT_EQ(TranslatedQuadtreePath("0123")(generator, "012"), "/data/tiles" + TileIndex(42, 25, 7).path());
}

}  // namespace
