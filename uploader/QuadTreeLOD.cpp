// The level-of-detail tile tree: selection by size on screen, refinement
// groups.
#include "uploader/QuadTreeLOD.h"

#include <cmath>
#include <optional>

#include <QMutexLocker>

#include <osg/CullStack>
#include <osg/Geode>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"
#include "uploader/CreateTile.h"
#include "uploader/QuadTreePager.h"
#include "uploader/QuadTreeReader.h"
#include "uploader/TileNode.h"

int rezzed = 0;

namespace {

// The tile node whose bound is the LOD's: the node itself, or child 0 of an
// LOD given in its place.
TileNode* tile_node_of(osg::Node* node) {
  VELMORA_ASSERT(node);
  if (TileNode* tile = dynamic_cast<TileNode*>(node)) return tile;
  osg::LOD* lod = dynamic_cast<osg::LOD*>(node);
  // An LOD given in a tile's place must already hold its TileNode as child 0.
  VELMORA_ASSERT(lod && lod->getNumChildren() > 0);
  TileNode* tile = dynamic_cast<TileNode*>(lod->getChild(0));
  VELMORA_ASSERT(tile);
  return tile;
}

}  // namespace

QuadTreeLOD::QuadTreeLOD() {
  setCenterMode(USER_DEFINED_CENTER);
  // A negative radius makes osg::LOD compute its bound from its children rather than from the
  // user-defined center.
  setRadius(-1.0f);
  setRangeMode(PIXEL_SIZE_ON_SCREEN);
}

QuadTreeLOD::QuadTreeLOD(osg::Node* node, std::shared_ptr<QuadTreeReader> reader, TileIndex const& tile_index)
    : _reader(std::move(reader)), _tileIndex(tile_index) {
  // The bound is the tile's alone, so a refinement added later as child 1 never changes the size
  // measured on screen.
  const osg::BoundingSphere bound = tile_node_of(node)->getBound();
  setCenterMode(USER_DEFINED_CENTER);
  setCenter(bound.center());
  setRadius(bound.radius());
  setRangeMode(PIXEL_SIZE_ON_SCREEN);
  addChild(node);
}

QuadTreeLOD::QuadTreeLOD(QuadTreeLOD const& other, osg::CopyOp const& copyop)
    : osg::LOD(other, copyop),
      _reader(other._reader),
      _tileIndex(other._tileIndex),
      _frameNumberOfLastTraversal(other._frameNumberOfLastTraversal),
      _timeOfLastTraversal(other._timeOfLastTraversal) {}

QuadTreeLOD::~QuadTreeLOD() = default;

osg::ref_ptr<QuadTreeLOD> QuadTreeLOD::createLOD(std::shared_ptr<QuadTreeReader> const& reader,
                                                 TileIndex const& tile_index) {
  VELMORA_ASSERT(reader);
  osg::ref_ptr<TileNode> node;
  {
    // The pager's tile mutex is taken only when the reader belongs to a pager; build() takes the
    // same mutex around its own plain tile generation.
    std::optional<QMutexLocker<QMutex>> lock;
    if (reader->m_pager) lock.emplace(&reader->m_pager->_tileMutex);
    node = CreateTile::generateTile(*reader, tile_index);
  }
  if (!node) return nullptr;
  return new QuadTreeLOD(node.get(), reader, tile_index);
}

void QuadTreeLOD::traverse(osg::NodeVisitor& nv) {
  // Without a frame stamp, now stays 0 and the frame number keeps its last value.
  double now = 0.0;
  if (osg::FrameStamp const* stamp = nv.getFrameStamp()) {
    _frameNumberOfLastTraversal = int(stamp->getFrameNumber());
    now = stamp->getReferenceTime();
  }
  // All-children visitors also reach child 1, even an incomplete group.
  if (nv.getTraversalMode() == osg::NodeVisitor::TRAVERSE_ALL_CHILDREN) {
    for (unsigned i = 0; i < getNumChildren(); ++i) getChild(i)->accept(nv);
    return;
  }
  if (nv.getTraversalMode() != osg::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN || getNumChildren() == 0) return;

  // At most the tile and one refinement group.
  VELMORA_ASSERT(getNumChildren() <= 2);
  VELMORA_ASSERT(_rangeMode == PIXEL_SIZE_ON_SCREEN);
  osg::CullStack* cull_stack = nv.asCullStack();
  // Only the view's cull walks the tree this way; any other active-children
  // visitor sees the tile itself.
  if (!cull_stack) {
    getChild(0)->accept(nv);
    return;
  }
  VELMORA_ASSERT(cull_stack->getLODScale() == 1.0f);
  // With the LOD scale held at 1, the division leaves the clamped pixel size unchanged.
  const float size_on_screen = cull_stack->clampedPixelSize(getBound()) / cull_stack->getLODScale();
  VELMORA_ASSERT(size_on_screen >= 0.0f);  // false for NaN too

  // The finest level has no children to show (a one-level pyramid's root).
  const bool has_finer_level = _reader && _tileIndex.level + 1 < _reader->quadtree_info().m_nlevels;
  // Example: with five levels a level-4 tile gives 5 < 5, false, and always draws itself; at 399.9
  // pixels any tile is drawn and child 1 is skipped, so its traversal time is not refreshed.
  if (size_on_screen < refine_pixels || !has_finer_level) {
    getChild(0)->accept(nv);
    return;
  }
  // The group is generated only while child 1 is missing; later traversals find it attached.
  if (getNumChildren() == 1) CreateTile::generateLODGroup(this, _reader, _tileIndex, nv.getFrameStamp());
  // Only cull traversals keep a refinement from expiring.
  if (nv.getVisitorType() == osg::NodeVisitor::CULL_VISITOR) _timeOfLastTraversal = now;
  QuadGroup* group = dynamic_cast<QuadGroup*>(getChild(1));
  VELMORA_ASSERT(group);
  if (group->isComplete())
    group->accept(nv);
  else
    getChild(0)->accept(nv);
}

bool QuadTreeLOD::removeExpiredChildren(double expiry_time, std::vector<osg::ref_ptr<osg::Node>>& removed) {
  // A last traversal exactly at expiry_time keeps the group: 10.0 >= 10.0 returns false.
  if (getNumChildren() < 2 || _timeOfLastTraversal >= expiry_time) return false;
  QuadGroup* group = dynamic_cast<QuadGroup*>(getChild(1));
  // Only a group whose children are all unrefined goes, so subtrees shrink from the leaves up.
  if (!group || !group->isComplete() || !group->hasNoHighResChildren()) return false;
  // The ref_ptr in removed keeps the group alive after removeChildren drops the tree's reference.
  removed.push_back(group);
  return removeChildren(1, 1);
}

std::string QuadTreeLOD::stats() const {
  return velmora::string_printf("%s;  refcnt=%d", _tileIndex.name().c_str(), referenceCount());
}

std::string QuadTreeLOD::node_type(osg::Node const* node) {
  if (!node) return "NULL";
  // Subclasses are tested before their bases: QuadTreeLOD before LOD, QuadGroup before Group.
  if (dynamic_cast<QuadTreeLOD const*>(node)) return "QuadTreeLOD";
  if (dynamic_cast<osg::LOD const*>(node)) return "LOD";
  if (dynamic_cast<QuadGroup const*>(node)) return "QuadGroup";
  // Geode is excluded here so it falls through to its own name below.
  if (dynamic_cast<osg::Group const*>(node) && !dynamic_cast<osg::Geode const*>(node)) return "Group";
  if (dynamic_cast<TileNode const*>(node)) return "TileNode";
  if (dynamic_cast<osg::Geode const*>(node)) return "Geode";
  return "unknown Node type";
}

bool QuadGroup::addChild(osg::Node* child) {
  // Counted before osg::Group::addChild, which refuses null, so a missing tile still counts toward
  // the four.
  ++_numChildrenAdded;
  return osg::Group::addChild(child);
}

bool QuadGroup::hasNoHighResChildren() const {
  for (unsigned i = 0; i < getNumChildren(); ++i)
    if (auto const* lod = dynamic_cast<QuadTreeLOD const*>(getChild(i)); lod && lod->getNumChildren() == 2)
      return false;
  return true;
}

int QuadGroup::getFrameNumberOfLastTraversal() const {
  // A group with no children gives 0.
  int latest = 0;
  for (unsigned i = 0; i < getNumChildren(); ++i) {
    auto const* lod = dynamic_cast<QuadTreeLOD const*>(getChild(i));
    VELMORA_ASSERT(lod);
    latest = std::max(latest, lod->_frameNumberOfLastTraversal);
  }
  return latest;
}

std::string QuadGroup::stats() const {
  std::string text = velmora::string_printf("[QuadGroup refcnt=%d", referenceCount());
  for (unsigned i = 0; i < getNumChildren(); ++i)
    if (auto const* lod = dynamic_cast<QuadTreeLOD const*>(getChild(i))) text += " [" + lod->stats() + "]";
  return text + "]";
}
