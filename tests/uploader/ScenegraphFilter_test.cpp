// Tests of the tile filter set: generations, which nodes a pass re-filters,
// and what brightness and gamma do to a tile.
#include "uploader/ScenegraphFilter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <osg/Group>
#include <osg/LOD>
#include <osg/Switch>
#include <osg/Texture2D>

#include "uploader/TileNode.h"

namespace {

// A tile of one colour, as read.
osg::ref_ptr<TileNode> tile_of(vw::uint8 value) {
  // set_displayed_image gives the node a texture from the image as read; texture_of later compares
  // against it.
  osg::ref_ptr<TileNode> node = new TileNode;
  node->m_source_image.set_size(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) node->m_source_image(x, y) = vw::PixelRGB<vw::uint8>(value, value, value);
  node->set_displayed_image(node->m_source_image);
  return node;
}

// dynamic_cast yields nullptr if unit 0 holds some other texture type. getStateSet() must exist,
// which tile_of ensures.
osg::Texture2D* texture_of(TileNode& node) {
  return dynamic_cast<osg::Texture2D*>(node.getStateSet()->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
}

std::shared_ptr<TileFilter> filter(float brightness, float gamma = 1.0f) {
  auto f = std::make_shared<TileFilter>();
  f->m_brightness = brightness;
  f->m_gamma = gamma;
  return f;
}

TileFilter::FloatImage one_pixel(float c) {
  TileFilter::FloatImage image(1, 1);
  image(0, 0) = vw::PixelRGB<float>(c, c, c);
  return image;
}

}  // namespace

// A set starts at generation 1 and each add_filter raises it by one. A node starts at 0, so it is
// stale. Filtering copies the set's generation into the node, and a second pass then skips it.
// Adding a filter makes the same node stale again, while m_source_image keeps the values as read.
TEST(ScenegraphFilterTest, GenerationsDecideWhichTilesAreRefiltered) {
  ScenegraphFilter set;
  EXPECT_EQ(set.m_generation, 1);
  EXPECT_TRUE(set.m_filters.empty());
  set.add_filter(filter(1.0f));
  EXPECT_EQ(set.m_generation, 2);

  osg::ref_ptr<TileNode> node = tile_of(128);
  EXPECT_EQ(node->m_generation, 0);
  osg::Texture2D* as_read = texture_of(*node);
  EXPECT_EQ(set.filter_tile_node(node.get()), 1) << "a fresh node is stale";
  EXPECT_EQ(node->m_generation, 2);
  osg::Texture2D* rebuilt = texture_of(*node);
  EXPECT_NE(rebuilt, as_read) << "brightness 1.0 still rebuilds the texture";
  EXPECT_EQ(rebuilt->getImage()->data()[0], 128) << "... without changing it";

  EXPECT_EQ(set.filter_tile_node(node.get()), 0) << "a current node";
  EXPECT_EQ(texture_of(*node), rebuilt);

  set.add_filter(filter(2.0f));
  EXPECT_EQ(set.m_generation, 3);
  EXPECT_EQ(set.filter_tile_node(node.get()), 1);
  EXPECT_EQ(node->m_source_image(0, 0).r(), 128) << "the tile as read stays";
}

// Only the last filter's brightness reaches a tile; results are truncated
// back to 8 bits (0.75 is 191, 0.001 is 0).
TEST(ScenegraphFilterTest, LastFiltersBrightnessIsAppliedFromTheTileAsRead) {
  // Values are worked on the 0–255 scale with truncation. For example, 255 at brightness 0.5 gives
  // 127.5, which becomes 127, and 51 at brightness 2.0 gives 102.
  struct Case {
    float brightness;
    vw::uint8 in, out;
  };
  const Case cases[] = {
      {1.0f, 0, 0},     {1.0f, 77, 77},   {1.0f, 255, 255},  // unchanged
      {2.0f, 51, 102},  {2.0f, 128, 191}, {2.0f, 255, 191},  // limited to 0.75
      {2.0f, 0, 0},                                          // 0.001 truncates to 0
      {0.5f, 100, 50},  {0.5f, 255, 127},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "brightness " << c.brightness << ", " << int(c.in));
    ScenegraphFilter set;
    set.add_filter(filter(0.25f, 3.0f));  // not the last: ignored, and gamma never runs
    set.add_filter(filter(c.brightness, 3.0f));
    osg::ref_ptr<TileNode> node = tile_of(c.in);
    ASSERT_EQ(set.filter_tile_node(node.get()), 1);
    const osg::Image* image = texture_of(*node)->getImage();
    // The corner pixels (0,0) red and (3,3) blue both get the same value, so every pixel and
    // channel is filtered alike.
    EXPECT_EQ(image->data(0, 0)[0], c.out);
    EXPECT_EQ(image->data(3, 3)[2], c.out);
  }
}

TEST(ScenegraphFilterTest, FilterArithmeticOnSinglePrecisionTiles) {
  struct Case {
    const char* what;
    float brightness, gamma, in, out;
  };
  const Case brightness_cases[] = {
      {"brightened", 2.0f, 1.0f, 0.5f, 0.75f},  {"black lifted", 2.0f, 1.0f, 0.0f, 0.001f},
      {"bright", 2.0f, 1.0f, 0.3f, 0.6f},       {"darkened", 0.5f, 1.0f, 0.5f, 0.25f},
      {"unchanged", 1.0f, 1.0f, 0.3f, 0.3f},
  };
  for (Case const& c : brightness_cases) {
    SCOPED_TRACE(c.what);
    TileFilter::FloatImage image = one_pixel(c.in);
    filter(c.brightness, c.gamma)->apply_brightness_filter(image);
    EXPECT_FLOAT_EQ(image(0, 0).r(), c.out);
    EXPECT_FLOAT_EQ(image(0, 0).b(), c.out);
  }
  const Case gamma_cases[] = {
      {"white limited", 1.0f, 1.0f, 1.0f, 0.99f}, {"black limited", 1.0f, 1.0f, 0.0f, 0.4f},
      {"inside", 1.0f, 2.0f, 0.8f, 0.64f},        {"below", 1.0f, 2.0f, 0.5f, 0.4f},
  };
  for (Case const& c : gamma_cases) {
    SCOPED_TRACE(c.what);
    TileFilter::FloatImage image = one_pixel(c.in);
    filter(c.brightness, c.gamma)->apply_gamma_filter(image);
    EXPECT_FLOAT_EQ(image(0, 0).g(), c.out);
  }
}

// A pass counts every stale tile node below a group of any kind, shown or
// not, and the node itself when it is one.
TEST(ScenegraphFilterTest, PassReachesEveryTileNodeBelowAnyGroup) {
  ScenegraphFilter set;
  set.add_filter(filter(1.0f));
  // A null scenegraph filters nothing and returns 0.
  EXPECT_EQ(set.filter_scenegraph(nullptr), 0);

  // The tree holds a tile under an LOD beside an empty group, two tiles hidden in a Switch, a
  // Geode, and one tile already at the set's generation. Only tiles 10, 20 and 30 are stale, hence
  // 3.
  osg::ref_ptr<osg::Group> root = new osg::Group;
  osg::ref_ptr<osg::LOD> lod = new osg::LOD;
  osg::ref_ptr<osg::Switch> hidden = new osg::Switch;
  lod->addChild(tile_of(10).get());
  lod->addChild(new osg::Group);
  hidden->addChild(tile_of(20).get(), false);
  hidden->addChild(tile_of(30).get(), false);
  root->addChild(lod.get());
  root->addChild(hidden.get());
  root->addChild(new osg::Geode);
  osg::ref_ptr<TileNode> current = tile_of(40);
  current->m_generation = set.m_generation;
  root->addChild(current.get());

  EXPECT_EQ(set.filter_scenegraph(root.get()), 3);
  EXPECT_EQ(set.filter_scenegraph(root.get()), 0) << "all current now";
  // A TileNode passed as the root is counted itself.
  osg::ref_ptr<TileNode> alone = tile_of(50);
  EXPECT_EQ(set.filter_scenegraph(alone.get()), 1);
}
