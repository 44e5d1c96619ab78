// Re-filtering tile textures for a new filter generation.
#include "uploader/ScenegraphFilter.h"

#include <osg/Group>

#include "uploader/TileNode.h"

#include <algorithm>

namespace {

// Truncated toward zero; a filter that left [0, 1] cannot wrap around.
vw::uint8 to_byte(float channel) {
  return static_cast<vw::uint8>(std::clamp(static_cast<double>(channel) * 255.0, 0.0, 255.0));
}

}  // namespace

void ScenegraphFilter::add_filter(std::shared_ptr<TileFilter> filter) {
  m_filters.push_back(std::move(filter));
  ++m_generation;
}

int ScenegraphFilter::filter_tile_node(TileNode* node) const {
  if (node->m_generation == m_generation) return 0;
  TileNode::Image const& source = node->m_source_image;
  TileFilter::FloatImage work(source.cols(), source.rows());
  for (vw::int32 y = 0; y < source.rows(); ++y)
    for (vw::int32 x = 0; x < source.cols(); ++x)
      for (int c = 0; c < 3; ++c) work(x, y)[c] = static_cast<float>(source(x, y)[c] / 255.0);
  // A filter list emptied by nobody yet still gives the tile as read.
  if (!m_filters.empty()) m_filters.back()->apply_brightness_filter(work);
  TileNode::Image filtered(source.cols(), source.rows());
  for (vw::int32 y = 0; y < source.rows(); ++y)
    for (vw::int32 x = 0; x < source.cols(); ++x)
      for (int c = 0; c < 3; ++c)
        filtered(x, y)[c] = to_byte(work(x, y)[c]);
  node->set_displayed_image(filtered);
  node->m_generation = m_generation;
  return 1;
}

int ScenegraphFilter::filter_scenegraph(osg::Node* node) const {
  if (!node) return 0;
  int count = 0;
  if (osg::Group* group = node->asGroup())
    for (unsigned i = 0; i < group->getNumChildren(); ++i) count += filter_scenegraph(group->getChild(i));
  if (TileNode* tile = dynamic_cast<TileNode*>(node)) count += filter_tile_node(tile);
  return count;
}
