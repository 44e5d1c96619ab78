// Tile geometry and state of the viewer's sphere.
#include "uploader/CreateTile.h"

#include <osg/CullFace>
#include <osg/Geometry>
#include <osg/Material>
#include <osg/PrimitiveSet>
#include <osg/StateSet>
#include <osgUtil/TriStripVisitor>

#include <vw/Core/Log.h>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"
#include "uploader/QuadTreeLOD.h"
#include "uploader/QuadTreePager.h"
#include "uploader/QuadTreeReader.h"

namespace {

std::ostream& log(int level = vw::DebugMessage) { return vw::vw_out(level, "console"); }

// Emission only, so that lighting leaves the texture's colours unchanged;
// no depth test (the tiles of one sphere never hide each other); back faces
// culled.
osg::ref_ptr<osg::StateSet> tile_state_set() {
  osg::ref_ptr<osg::Material> material = new osg::Material;
  material->setEmission(osg::Material::FRONT_AND_BACK, osg::Vec4(1, 1, 1, 1));
  material->setAmbient(osg::Material::FRONT_AND_BACK, osg::Vec4(0, 0, 0, 1));
  material->setDiffuse(osg::Material::FRONT_AND_BACK, osg::Vec4(0, 0, 0, 1));
  material->setSpecular(osg::Material::FRONT_AND_BACK, osg::Vec4(0, 0, 0, 1));
  material->setShininess(osg::Material::FRONT_AND_BACK, 0.0f);
  osg::ref_ptr<osg::StateSet> state = new osg::StateSet;
  state->setAttributeAndModes(material.get(), osg::StateAttribute::ON);
  state->setMode(GL_DEPTH_TEST, osg::StateAttribute::OFF);
  state->setAttributeAndModes(new osg::CullFace(osg::CullFace::BACK), osg::StateAttribute::ON);
  return state;
}

// An nx x ny grid over box (grid row i from the top, column j from the
// left), each vertex the projection's direction of its pixel, with one quad
// strip per pair of rows, turned into triangle strips.
osg::ref_ptr<osg::Geometry> sphere_patch(Projection const& camera, vw::BBox2i const& box, unsigned nx,
                                         unsigned ny) {
  osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array(nx * ny);
  osg::ref_ptr<osg::Vec3Array> normals = new osg::Vec3Array(nx * ny);
  osg::ref_ptr<osg::Vec2Array> texcoords = new osg::Vec2Array(nx * ny);
  for (unsigned i = 0; i < ny; ++i) {
    const float fy = float(i) / float(ny - 1);
    for (unsigned j = 0; j < nx; ++j) {
      const float fx = float(j) / float(nx - 1);
      const vw::Vector2 pixel(box.min().x() + box.width() * double(fx), box.min().y() + box.height() * double(fy));
      const vw::Vector3 d = camera.pixel_to_vector(pixel);
      const unsigned k = i * nx + j;
      (*vertices)[k] = (*normals)[k] = osg::Vec3(float(d.x()), float(d.y()), float(d.z()));
      // The texture image is stored bottom row first.
      (*texcoords)[k] = osg::Vec2(fx, 1.0f - fy);
    }
  }
  osg::ref_ptr<osg::Vec4ubArray> colors = new osg::Vec4ubArray(1);
  (*colors)[0] = osg::Vec4ub(255, 255, 255, 255);

  osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
  geometry->setVertexArray(vertices.get());
  geometry->setNormalArray(normals.get(), osg::Array::BIND_PER_VERTEX);
  geometry->setTexCoordArray(0, texcoords.get(), osg::Array::BIND_PER_VERTEX);
  geometry->setColorArray(colors.get(), osg::Array::BIND_OVERALL);
  for (unsigned k = 0; k + 1 < ny; ++k) {
    osg::ref_ptr<osg::DrawElementsUShort> strip = new osg::DrawElementsUShort(osg::PrimitiveSet::QUAD_STRIP);
    strip->reserve(2 * nx);
    for (unsigned j = 0; j < nx; ++j) {
      strip->push_back(static_cast<unsigned short>(k * nx + j));
      strip->push_back(static_cast<unsigned short>((k + 1) * nx + j));
    }
    geometry->addPrimitiveSet(strip.get());
  }

  osgUtil::TriStripVisitor stripper;
  stripper.setCacheSize(16);
  stripper.setMinStripSize(2);
  stripper.stripify(*geometry);
  geometry->setUseDisplayList(false);
  geometry->setUseVertexBufferObjects(false);
  return geometry;
}

}  // namespace

vw::BBox2i get_tile_bbox(QuadTreeInfo const& info, TileIndex const& tile_index) {
  return info.get_bbox(tile_index);
}

osg::ref_ptr<TileNode> CreateTile::generateTile(QuadTreeReader const& reader, TileIndex const& tile_index) {
  log() << "CreateTile::generateTile at "
        << velmora::string_printf("tile(x=%d,y=%d,l=%d)", tile_index.x, tile_index.y, tile_index.level) << "\n";
  TileNode::Image image = reader.get_vw_image(tile_index.x, tile_index.y, tile_index.level);
  if (image.cols() == 0 || image.rows() == 0) {
    log() << "No image found\n";
    return nullptr;
  }
  log() << "Read image, size = " << image.cols() << " by " << image.rows() << "\n";
  QuadTreeInfo const& info = reader.quadtree_info();
  // Every tile the stitch writes is a full square, edge tiles included; any
  // other image is some other file, shown as a missing tile.
  if (image.cols() != info.m_tile_size || image.rows() != info.m_tile_size) {
    log(vw::WarningMessage) << "Tile " << info.compute_tile_filename(tile_index.x, tile_index.y, tile_index.level)
                            << " is " << image.cols() << " by " << image.rows() << " pixels, not "
                            << info.m_tile_size << " by " << info.m_tile_size << "; shown as missing\n";
    return nullptr;
  }

  const unsigned scale = 1u << (info.m_nlevels - tile_index.level - 1);
  const vw::BBox2i box = get_tile_bbox(info, tile_index);
  const unsigned nx = unsigned(box.width()) / scale / 32 + 2;
  const unsigned ny = unsigned(box.height()) / scale / 32 + 2;
  if (nx * ny > 65536u) {  // the strips index vertices in 16 bits
    log(vw::WarningMessage) << "Tile size " << info.m_tile_size << " needs too fine a grid; tile "
                            << tile_index.name() << " shown as missing\n";
    return nullptr;
  }

  osg::ref_ptr<TileNode> node = new TileNode;
  node->setStateSet(tile_state_set().get());
  node->m_source_image = image;
  node->set_displayed_image(image);
  node->addDrawable(sphere_patch(*reader.m_camera_model, box, nx, ny).get());
  return node;
}

void CreateTile::generateLODGroup(QuadTreeLOD* lod, std::shared_ptr<QuadTreeReader> const& reader,
                                  TileIndex const& tile_index, osg::FrameStamp const* frame_stamp) {
  osg::ref_ptr<QuadGroup> group = new QuadGroup;
  lod->addChild(group.get());
  VELMORA_ASSERT(lod->getNumChildren() == 2);
  ++rezzed;
  const int levels = reader->quadtree_info().m_nlevels;
  const TileIndex first_child(2 * tile_index.x, 2 * tile_index.y, tile_index.level + 1);
  // The tree never refines a tile of the finest level.
  VELMORA_ASSERT(first_child.level <= levels - 1);
  const bool children_refinable = first_child.level < levels - 1;
  if (reader->m_pager)
    reader->m_pager->requestTileFile(first_child, lod, 0.0f, frame_stamp, children_refinable, reader);
  group->getOrCreateStateSet()->setMode(GL_DEPTH_TEST, osg::StateAttribute::OFF);
}
