// The level-of-detail tile tree of the viewer. Every tile above the finest
// level is a QuadTreeLOD: child 0 draws the tile itself (a TileNode); child 1,
// once the tile has been seen at 400 pixels or more, is a QuadGroup that
// receives the four tiles of the next level from the tile-paging thread. The
// cull traversal draws the four children only once all four have arrived, so
// a parent is never shown half refined.
//
// The tree is changed only by the GUI thread; the pager builds detached
// nodes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <osg/FrameStamp>
#include <osg/Group>
#include <osg/LOD>
#include <osg/ref_ptr>

#include "velmora-common/TileIndex.h"

class QuadTreeReader;

// Refinements attached (incremented by generateLODGroup) minus those the pager
// dropped; written to the log only. GUI thread.
extern int rezzed;

class QuadTreeLOD : public osg::LOD {
 public:
  // The tile is seen closely enough for its children from this size on
  // screen, in pixels.
  static constexpr float refine_pixels = 400.0f;

  QuadTreeLOD();
  // node becomes child 0: a TileNode, or an LOD whose child 0 is one; the
  // tile's bounding sphere is the node's bound whatever its children hold.
  QuadTreeLOD(osg::Node* node, std::shared_ptr<QuadTreeReader> reader, TileIndex const& tile_index);
  QuadTreeLOD(QuadTreeLOD const& other, osg::CopyOp const& copyop = osg::CopyOp::SHALLOW_COPY);
  META_Node(osg, QuadTreeLOD);

  // The tile's node under the pager's tile mutex, wrapped in a new
  // QuadTreeLOD; null when the tile file is missing or unusable.
  static osg::ref_ptr<QuadTreeLOD> createLOD(std::shared_ptr<QuadTreeReader> const& reader,
                                             TileIndex const& tile_index);

  // Draws the tile below 400 pixels on screen; from 400 on files one
  // refinement request and draws the four children once they are complete.
  void traverse(osg::NodeVisitor& nv) override;

  // Drops child 1 when the tile was last wanted before expiry_time and none of
  // its children is refined; the dropped group goes into removed. Nothing in
  // the viewer calls it (the pager expires refinements).
  bool removeExpiredChildren(double expiry_time, std::vector<osg::ref_ptr<osg::Node>>& removed);

  // "<tile name>;  refcnt=<n>", for logs.
  std::string stats() const;
  // A diagnostic kind name: "NULL", "QuadTreeLOD", "LOD", "QuadGroup", "Group",
  // "TileNode", "Geode" or "unknown Node type".
  static std::string node_type(osg::Node const* node);

  TileIndex const& tile_index() const { return _tileIndex; }
  std::shared_ptr<QuadTreeReader> const& reader() const { return _reader; }

  std::shared_ptr<QuadTreeReader> _reader;
  TileIndex _tileIndex;
  int _frameNumberOfLastTraversal = 0;
  double _timeOfLastTraversal = 0.0;

 protected:
  ~QuadTreeLOD() override;
};

// The group of a refined tile's four children, counting the children added
// (a missing tile is added as null: counted, not attached).
class QuadGroup : public osg::Group {
 public:
  QuadGroup() = default;
  QuadGroup(QuadGroup const& other, osg::CopyOp const& copyop = osg::CopyOp::SHALLOW_COPY)
      : osg::Group(other, copyop) {}
  META_Node(osg, QuadGroup);

  bool addChild(osg::Node* child) override;
  // All four children added.
  bool isComplete() const { return _numChildrenAdded == 4; }
  // No child is itself refined.
  bool hasNoHighResChildren() const;
  // The latest frame number in which a child was traversed; every child must
  // be a QuadTreeLOD.
  int getFrameNumberOfLastTraversal() const;
  // "[QuadGroup refcnt=<n> [<child stats>]...]", for logs.
  std::string stats() const;

  int _numChildrenAdded = 0;

 protected:
  ~QuadGroup() override = default;
};
