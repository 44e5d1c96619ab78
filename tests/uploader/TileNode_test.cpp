// Tests of tile textures: the image conversion for OpenSceneGraph and the
// texture a tile node displays.
#include "uploader/TileNode.h"

#include <gtest/gtest.h>

#include <osg/Texture2D>

namespace {

// Pixel (x, y) gets red 10x + y, green 100 + y and blue 200 + x, so every pixel of a small image
// differs in each channel and a swapped row, column or channel shows up. For example, (2, 1) is
// (21, 101, 202).
TileNode::Image numbered(int cols, int rows) {
  TileNode::Image image(cols, rows);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      image(x, y) = vw::PixelRGB<vw::uint8>(vw::uint8(10 * x + y), vw::uint8(100 + y), vw::uint8(200 + x));
  return image;
}

}  // namespace

// Three RGB bytes per pixel at packing 1 make each row exactly 9 bytes. The OSG image holds the
// rows bottom up, so image row y is read back from OSG row 1 - y: row 0 of the 3 x 2 source must
// sit in OSG row 1.
TEST(TileNodeTest, OsgImageHoldsTheRowsBottomUp) {
  const TileNode::Image image = numbered(3, 2);
  osg::ref_ptr<osg::Image> out = image_view_to_osg_image(image);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->s(), 3);
  EXPECT_EQ(out->t(), 2);
  EXPECT_EQ(out->r(), 1);
  EXPECT_EQ(out->getPixelFormat(), GLenum(GL_RGB));
  EXPECT_EQ(out->getDataType(), GLenum(GL_UNSIGNED_BYTE));
  EXPECT_EQ(out->getPacking(), 1u);
  EXPECT_EQ(out->getRowSizeInBytes(), 9u) << "packing 1: no row padding";
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const unsigned char* px = out->data(x, 1 - y);
      EXPECT_EQ(px[0], image(x, y).r());
      EXPECT_EQ(px[1], image(x, y).g());
      EXPECT_EQ(px[2], image(x, y).b());
    }
}

// A second image must put a new Texture2D in unit 0 rather than refill the first one. `first` is
// kept in a ref_ptr so its address stays valid for the comparison after the node lets go of it. A
// list size of 1 means only one texture unit holds attributes afterwards.
TEST(TileNodeTest, NewTextureReplacesThePrevious) {
  osg::ref_ptr<TileNode> node = new TileNode;
  node->set_displayed_image(numbered(4, 4));
  auto texture_of = [&] {
    return dynamic_cast<osg::Texture2D*>(node->getStateSet()->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
  };
  osg::ref_ptr<osg::Texture2D> first = texture_of();
  ASSERT_TRUE(first);
  node->set_displayed_image(numbered(2, 2));
  osg::Texture2D* second = texture_of();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first.get());
  EXPECT_EQ(second->getTextureWidth(), 2);
  EXPECT_EQ(second->getImage()->s(), 2);
  EXPECT_EQ(node->getStateSet()->getTextureAttributeList().size(), 1u);
}
