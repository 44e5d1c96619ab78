// Tile nodes and their textures.
#include "uploader/TileNode.h"

#include <cstring>

#include <osg/StateSet>
#include <osg/Texture2D>

TileNode::~TileNode() = default;

void TileNode::set_displayed_image(Image const& image) {
  // The texture keeps its own reference to the converted image, so the temporary ref_ptr can go
  // out of scope.
  osg::ref_ptr<osg::Texture2D> texture = new osg::Texture2D(image_view_to_osg_image(image).get());
  texture->setTextureSize(image.cols(), image.rows());
  texture->setWrap(osg::Texture::WRAP_S, osg::Texture::CLAMP_TO_EDGE);
  texture->setWrap(osg::Texture::WRAP_T, osg::Texture::CLAMP_TO_EDGE);
  texture->setFilter(osg::Texture::MIN_FILTER, osg::Texture::LINEAR);
  texture->setFilter(osg::Texture::MAG_FILTER, osg::Texture::LINEAR);
  texture->setMaxAnisotropy(8.0f);
  // Setting the texture on unit 0 replaces whatever texture the state set held there, so repeated
  // calls swap textures instead of stacking them.
  getOrCreateStateSet()->setTextureAttributeAndModes(0, texture.get(), osg::StateAttribute::ON);
}

osg::ref_ptr<osg::Image> image_view_to_osg_image(TileNode::Image const& image) {
  osg::ref_ptr<osg::Image> out = new osg::Image;
  const int cols = image.cols(), rows = image.rows();
  // An empty view gives back an osg::Image with no pixels allocated.
  if (cols == 0 || rows == 0) return out;
  out->allocateImage(cols, rows, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
  const std::size_t row_bytes = std::size_t(cols) * 3;
  for (int y = 0; y < rows; ++y) {
    static_assert(sizeof(vw::PixelRGB<vw::uint8>) == 3);
    // Each row is copied whole as cols × 3 bytes, which the static_assert ties to 3-byte pixels.
    // View row y lands in OpenSceneGraph row rows − 1 − y; for example, with 4 rows, row 0 becomes
    // row 3.
    std::memcpy(out->data(0, rows - 1 - y), &image(0, y), row_bytes);
  }
  return out;
}
