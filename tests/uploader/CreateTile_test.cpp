// Tests of the viewer's tile nodes: the sphere patch of a tile (grid size,
// vertices on the projection's directions, normals, texture coordinates,
// boxes not clipped), the tile's state and texture, and tile files that
// cannot be shown.
#include "uploader/CreateTile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include <osg/CullFace>
#include <osg/Geometry>
#include <osg/Material>
#include <osg/Texture2D>

#include "tests/uploader/support/ViewerTiles.h"
#include "uploader/QuadTreeReader.h"
#include "uploader/TileNode.h"

using velmora_test::ViewerPyramid;

namespace {

osg::Geometry* only_geometry(TileNode& node) {
  EXPECT_EQ(node.getNumDrawables(), 1u);
  return node.getNumDrawables() == 1 ? node.getDrawable(0)->asGeometry() : nullptr;
}

osg::Vec3 as_float(vw::Vector3 const& d) { return osg::Vec3(float(d.x()), float(d.y()), float(d.z())); }

// Triangles drawn by the geometry's primitive sets, which must all be
// triangle strips or triangles.
unsigned count_triangles(osg::Geometry const& geometry) {
  unsigned triangles = 0;
  for (unsigned p = 0; p < geometry.getNumPrimitiveSets(); ++p) {
    osg::PrimitiveSet const* set = geometry.getPrimitiveSet(p);
    if (set->getMode() == osg::PrimitiveSet::TRIANGLE_STRIP)
      triangles += set->getNumIndices() - 2;
    else if (set->getMode() == osg::PrimitiveSet::TRIANGLES)
      triangles += set->getNumIndices() / 3;
    else
      ADD_FAILURE() << "primitive mode " << set->getMode();
  }
  return triangles;
}

}  // namespace

TEST(CreateTileTest, TileBoxesAreWholeTilesOfTheFinestLevelNotClipped) {
  ViewerPyramid pyramid;
  // 4 levels: the root covers 8 x 256 finest pixels; the last tile of level 3
  // reaches beyond the 1500 x 700 panorama.
  EXPECT_EQ(get_tile_bbox(pyramid.info, TileIndex(0, 0, 0)), vw::BBox2i(0, 0, 2048, 2048));
  EXPECT_EQ(get_tile_bbox(pyramid.info, TileIndex(1, 0, 1)), vw::BBox2i(1024, 0, 1024, 1024));
  EXPECT_EQ(get_tile_bbox(pyramid.info, TileIndex(5, 2, 3)), vw::BBox2i(1280, 512, 256, 256));
}

// Every vertex of a tile lies on the projection's direction of its grid
// pixel; the texture coordinates name that grid point (t = 1 on the top row);
// normals are the vertices.
TEST(CreateTileTest, PatchFollowsTheProjectionOnATenByTenGrid) {
  ViewerPyramid pyramid;
  // The root (scale 8), an inner tile and the last tile of the finest level.
  for (TileIndex const tile : {TileIndex(0, 0, 0), TileIndex(1, 0, 1), TileIndex(2, 1, 2), TileIndex(5, 2, 3)}) {
    SCOPED_TRACE(tile.name());
    pyramid.write_tile(tile);
    osg::ref_ptr<TileNode> node = CreateTile::generateTile(*pyramid.reader, tile);
    ASSERT_TRUE(node);
    osg::Geometry* geometry = only_geometry(*node);
    ASSERT_TRUE(geometry);
    auto const* vertices = dynamic_cast<osg::Vec3Array const*>(geometry->getVertexArray());
    auto const* normals = dynamic_cast<osg::Vec3Array const*>(geometry->getNormalArray());
    auto const* texcoords = dynamic_cast<osg::Vec2Array const*>(geometry->getTexCoordArray(0));
    auto const* colors = dynamic_cast<osg::Vec4ubArray const*>(geometry->getColorArray());
    ASSERT_TRUE(vertices && normals && texcoords && colors);
    ASSERT_EQ(vertices->size(), 100u);
    ASSERT_EQ(normals->size(), 100u);
    ASSERT_EQ(texcoords->size(), 100u);
    EXPECT_EQ(normals->getBinding(), osg::Array::BIND_PER_VERTEX);
    ASSERT_EQ(colors->size(), 1u);
    EXPECT_EQ(colors->getBinding(), osg::Array::BIND_OVERALL);
    EXPECT_EQ((*colors)[0], osg::Vec4ub(255, 255, 255, 255));

    const vw::BBox2i box = get_tile_bbox(pyramid.info, tile);
    Projection const& camera = *pyramid.reader->m_camera_model;
    std::map<std::pair<int, int>, int> seen;
    for (unsigned k = 0; k < vertices->size(); ++k) {
      const osg::Vec2 st = (*texcoords)[k];
      const int j = int(std::lround(st.x() * 9)), i = int(std::lround((1 - st.y()) * 9));
      ASSERT_NEAR(st.x(), j / 9.0, 1e-6);
      ASSERT_NEAR(st.y(), 1 - i / 9.0, 1e-6);
      ++seen[{i, j}];
      const osg::Vec3 expected = as_float(camera.pixel_to_vector(
          vw::Vector2(box.min().x() + box.width() * (j / 9.0), box.min().y() + box.height() * (i / 9.0))));
      EXPECT_LT(((*vertices)[k] - expected).length(), 1e-5) << "grid row " << i << " column " << j;
      EXPECT_EQ((*normals)[k], (*vertices)[k]);
      EXPECT_NEAR((*vertices)[k].length(), 1.0, 1e-5);
    }
    EXPECT_EQ(seen.size(), 100u) << "every grid point once";

    // The corners exactly: the directions of the box's corner pixels.
    auto vertex_at = [&](float s, float t) {
      for (unsigned k = 0; k < texcoords->size(); ++k)
        if ((*texcoords)[k] == osg::Vec2(s, t)) return (*vertices)[k];
      ADD_FAILURE() << "no vertex at (" << s << ", " << t << ")";
      return osg::Vec3();
    };
    const vw::Vector2 lo(box.min().x(), box.min().y()), hi(box.max().x(), box.max().y());
    EXPECT_EQ(vertex_at(0, 1), as_float(camera.pixel_to_vector(lo)));
    EXPECT_EQ(vertex_at(1, 1), as_float(camera.pixel_to_vector(vw::Vector2(hi.x(), lo.y()))));
    EXPECT_EQ(vertex_at(0, 0), as_float(camera.pixel_to_vector(vw::Vector2(lo.x(), hi.y()))));
    EXPECT_EQ(vertex_at(1, 0), as_float(camera.pixel_to_vector(hi)));

    // 9 x 9 quads as triangle strips, drawn directly.
    EXPECT_EQ(count_triangles(*geometry), 2u * 9 * 9);
    EXPECT_FALSE(geometry->getUseDisplayList());
    EXPECT_FALSE(geometry->getUseVertexBufferObjects());
  }
}

TEST(CreateTileTest, TileStateShowsTheTextureUnlitAndUnmipmapped) {
  ViewerPyramid pyramid;
  const TileIndex tile(1, 0, 1);
  pyramid.write_tile(tile);
  osg::ref_ptr<TileNode> node = CreateTile::generateTile(*pyramid.reader, tile);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->m_generation, 0);
  EXPECT_EQ(node->m_source_image.cols(), 256);
  EXPECT_EQ(node->m_source_image.rows(), 256);

  osg::StateSet* state = node->getStateSet();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->getMode(GL_DEPTH_TEST), osg::StateAttribute::OFF);
  EXPECT_EQ(state->getMode(GL_CULL_FACE) & osg::StateAttribute::ON, osg::StateAttribute::ON);
  auto* cull = dynamic_cast<osg::CullFace*>(state->getAttribute(osg::StateAttribute::CULLFACE));
  ASSERT_TRUE(cull);
  EXPECT_EQ(cull->getMode(), osg::CullFace::BACK);
  auto* material = dynamic_cast<osg::Material*>(state->getAttribute(osg::StateAttribute::MATERIAL));
  ASSERT_TRUE(material);
  for (auto face : {osg::Material::FRONT, osg::Material::BACK}) {
    EXPECT_EQ(material->getEmission(face), osg::Vec4(1, 1, 1, 1));
    EXPECT_EQ(material->getAmbient(face), osg::Vec4(0, 0, 0, 1));
    EXPECT_EQ(material->getDiffuse(face), osg::Vec4(0, 0, 0, 1));
    EXPECT_EQ(material->getSpecular(face), osg::Vec4(0, 0, 0, 1));
    EXPECT_EQ(material->getShininess(face), 0.0f);
  }

  auto* texture = dynamic_cast<osg::Texture2D*>(state->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
  ASSERT_TRUE(texture);
  EXPECT_EQ(state->getTextureMode(0, GL_TEXTURE_2D) & osg::StateAttribute::ON, osg::StateAttribute::ON);
  EXPECT_EQ(texture->getTextureWidth(), 256);
  EXPECT_EQ(texture->getTextureHeight(), 256);
  EXPECT_EQ(texture->getWrap(osg::Texture::WRAP_S), osg::Texture::CLAMP_TO_EDGE);
  EXPECT_EQ(texture->getWrap(osg::Texture::WRAP_T), osg::Texture::CLAMP_TO_EDGE);
  EXPECT_EQ(texture->getFilter(osg::Texture::MIN_FILTER), osg::Texture::LINEAR);
  EXPECT_EQ(texture->getFilter(osg::Texture::MAG_FILTER), osg::Texture::LINEAR);
  EXPECT_EQ(texture->getMaxAnisotropy(), 8.0f);
  ASSERT_TRUE(texture->getImage());
  // The texture is the tile as read, bottom row first.
  const osg::Image& image = *texture->getImage();
  const vw::PixelRGB<vw::uint8> top_left = node->m_source_image(0, 0);
  EXPECT_EQ(image.data(0, 255)[0], top_left.r());
  EXPECT_EQ(image.data(0, 255)[1], top_left.g());
  EXPECT_EQ(image.data(0, 255)[2], top_left.b());
}

// Files that are not tiles of this pyramid give no node, and the next good
// tile is built as usual.
TEST(CreateTileTest, UnusableTileFilesGiveNoNode) {
  ViewerPyramid pyramid;
  const TileIndex good(0, 0, 1);
  pyramid.write_tile(good);
  std::string jpeg;
  {
    std::ifstream in(pyramid.tile_file(good), std::ios::binary);
    jpeg.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(jpeg.size(), 1000u);

  struct Case {
    const char* what;
    TileIndex tile;
    std::function<void(TileIndex const&)> write;
  };
  const Case cases[] = {
      {"missing", TileIndex(1, 0, 1), [](TileIndex const&) {}},
      {"truncated", TileIndex(0, 0, 2), [&](TileIndex const& t) { pyramid.write_tile_bytes(t, jpeg.substr(0, jpeg.size() / 2)); }},
      {"not an image", TileIndex(1, 0, 2), [&](TileIndex const& t) { pyramid.write_tile_bytes(t, "not a jpeg"); }},
      {"256 x 200", TileIndex(2, 0, 2), [&](TileIndex const& t) { pyramid.write_tile(t, 256, 200); }},
      {"512 x 512", TileIndex(0, 1, 2), [&](TileIndex const& t) { pyramid.write_tile(t, 512, 512); }},
  };
  for (Case const& c : cases) c.write(c.tile);
  // With level marks too: a mark never makes an unusable file usable.
  for (bool label_levels : {false, true}) {
    pyramid.reader->m_label_levels = label_levels;
    for (Case const& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (label_levels ? ", marked" : ""));
      EXPECT_FALSE(CreateTile::generateTile(*pyramid.reader, c.tile));
    }
    EXPECT_TRUE(CreateTile::generateTile(*pyramid.reader, good));
  }
}
