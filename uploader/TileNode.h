// One tile of the viewer's panorama sphere: a geode holding the tile's
// textured patch of the unit sphere (built by CreateTile::generateTile), the
// tile as read, and the filter generation its texture was made for.
#pragma once

#include <osg/Geode>
#include <osg/Image>
#include <osg/ref_ptr>

#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

class TileNode : public osg::Geode {
 public:
  using Image = vw::ImageView<vw::PixelRGB<vw::uint8>>;

  TileNode() = default;

  // Puts the image on the node as its texture on unit 0 (clamped to the
  // edge, linear without mipmaps, anisotropy 8), replacing the previous one.
  // GUI thread only once the node is in the scene.
  void set_displayed_image(Image const& image);

  // The tile as read (sharing its pixels), so that filters can start again
  // from it.
  Image m_source_image;
  // The filter generation the displayed texture was made for; 0 when built.
  int m_generation = 0;

 protected:
  ~TileNode() override;
};

// The image as an OpenSceneGraph image: RGB, 8-bit channels, packing 1, rows
// in reverse order (OpenSceneGraph images start at the bottom row).
osg::ref_ptr<osg::Image> image_view_to_osg_image(TileNode::Image const& image);
