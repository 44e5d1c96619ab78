// Tests of the level-of-detail tile tree: the 400-pixel selection rule under a
// real cull traversal, refinement requests, complete groups replacing the
// tile, time stamps, one-level pyramids, and the diagnostic names.
#include "uploader/QuadTreeLOD.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <osg/FrameStamp>
#include <osg/NodeCallback>
#include <osg/Viewport>
#include <osgUtil/CullVisitor>
#include <osgUtil/RenderStage>
#include <osgUtil/StateGraph>

#include "tests/uploader/support/ViewerTiles.h"
#include "uploader/CreateTile.h"
#include "uploader/QuadTreePager.h"
#include "uploader/QuadTreeReader.h"
#include "uploader/TileNode.h"

using velmora_test::ViewerPyramid;

namespace {

// A pager whose thread never runs: it records the requests of the tree.
class RecordingPager : public QuadTreePager {
 public:
  // first_child is the index the tree asks for. time is the stamp's reference time, or 0 when no
  // stamp is given.
  struct Request {
    TileIndex first_child;
    QuadTreeLOD* lod;
    double time;
    bool createLODs;
  };
  ~RecordingPager() override { stop(); }
  void requestTileFile(TileIndex const& tile_index, QuadTreeLOD* lod, float, osg::FrameStamp const* stamp,
                       bool createLODs, std::shared_ptr<QuadTreeReader> const&) override {
    // Records the request and loads nothing, so no group is ever filled and the tree stays exactly
    // as each test leaves it.
    requests.push_back({tile_index, lod, stamp ? stamp->getReferenceTime() : 0.0, createLODs});
  }
  std::vector<Request> requests;
};

// Counts the cull traversals that reach a node.
struct CullCounter : osg::NodeCallback {
  void operator()(osg::Node* node, osg::NodeVisitor* nv) override {
    ++count;
    // Counts first, then traverses, so the cull still reaches the node's children.
    traverse(node, nv);
  }
  int count = 0;
};

// The view's cull traversal of one frame: an 800 x 600 viewport, 50 degrees
// vertical, no culling, so that only the selection rule decides.
struct Cull {
  explicit Cull(osg::FrameStamp* stamp) {
    // The CullVisitor needs a state graph and a render stage before accept. The pushed viewport,
    // projection and model-view give clampedPixelSize the matrices it measures with.
    visitor->setStateGraph(new osgUtil::StateGraph);
    osg::ref_ptr<osgUtil::RenderStage> stage = new osgUtil::RenderStage;
    stage->setViewport(viewport.get());
    visitor->setRenderStage(stage.get());
    visitor->setCullingMode(osg::CullSettings::NO_CULLING);
    visitor->setFrameStamp(stamp);
    visitor->pushViewport(viewport.get());
    visitor->pushProjectionMatrix(new osg::RefMatrix(osg::Matrix::perspective(50.0, 800.0 / 600.0, 0.1, 100.0)));
    visitor->pushModelViewMatrix(new osg::RefMatrix(osg::Matrix::identity()), osg::Transform::ABSOLUTE_RF);
  }
  void operator()(osg::Node& node) { node.accept(*visitor); }
  // Size on screen of the bound as the visitor computes it for the current matrices, the same
  // value the LOD's selection compares against 400.
  float pixel_size(osg::BoundingSphere const& bound) { return visitor->clampedPixelSize(bound); }

  osg::ref_ptr<osg::Viewport> viewport = new osg::Viewport(0, 0, 800, 600);
  osg::ref_ptr<osgUtil::CullVisitor> visitor = new osgUtil::CullVisitor;
};

// Sets the LOD's radius so that its size on screen is exactly `pixels` as the
// cull computes it.
void set_size_on_screen(QuadTreeLOD& lod, Cull& cull, float pixels) {
  const osg::Vec3 center = lod.getCenter();
  // A proportional first guess. Float rounding can leave it off by a little, for example 399.98
  // instead of 399.99.
  float r = lod.getRadius() * pixels / cull.pixel_size(lod.getBound());
  // Moves r one float step toward the target until the computed size matches exactly, giving up
  // after 64 steps.
  for (int step = 0; step < 64 && cull.pixel_size(osg::BoundingSphere(center, r)) != pixels; ++step)
    r = std::nextafter(r, cull.pixel_size(osg::BoundingSphere(center, r)) < pixels ? 1e30f : 0.0f);
  // An ASSERT in a void function returns early and leaves the radius unchanged.
  ASSERT_EQ(cull.pixel_size(osg::BoundingSphere(center, r)), pixels);
  lod.setRadius(r);
  // dirtyBound makes getBound recompute with the new radius.
  lod.dirtyBound();
}

struct Tree {
  Tree() {
    // Every request of this tree goes to the recording pager.
    pyramid.reader->m_pager = &pager;
    // Writes every valid tile of the four levels, so that createLOD finds files.
    for (int level = 0; level < 4; ++level) {
      const vw::Vector2i n = pyramid.info.valid_tiles_at_level(level);
      for (int y = 0; y < n.y(); ++y)
        for (int x = 0; x < n.x(); ++x) pyramid.write_tile(TileIndex(x, y, level));
    }
    root = QuadTreeLOD::createLOD(pyramid.reader, TileIndex(0, 0, 0));
    // Child 0 is the tile itself. Counting its culls shows whether the coarse tile was drawn in a
    // frame.
    root->getChild(0)->setCullCallback(tile_culls.get());
  }

  ViewerPyramid pyramid;
  RecordingPager pager;
  osg::ref_ptr<QuadTreeLOD> root;
  osg::ref_ptr<CullCounter> tile_culls = new CullCounter;
};

}  // namespace

TEST(QuadTreeLODTest, RefinesFromFourHundredPixelsOnceAndShowsCompleteGroupsOnly) {
  Tree tree;
  ASSERT_TRUE(tree.root);
  EXPECT_EQ(tree.root->getNumChildren(), 1u);
  osg::ref_ptr<osg::FrameStamp> stamp = new osg::FrameStamp;
  stamp->setFrameNumber(7);
  stamp->setReferenceTime(12.5);
  Cull cull(stamp.get());

  // Just below 400 pixels there is no request, and the tile is drawn once. The frame number is
  // stamped as 7, but the time stays 0.
  set_size_on_screen(*tree.root, cull, 399.99f);
  cull(*tree.root);
  EXPECT_TRUE(tree.pager.requests.empty());
  EXPECT_EQ(tree.root->getNumChildren(), 1u);
  EXPECT_EQ(tree.tile_culls->count, 1);
  EXPECT_EQ(tree.root->_frameNumberOfLastTraversal, 7);
  EXPECT_EQ(tree.root->_timeOfLastTraversal, 0.0) << "not wanted closely yet";

  const int rezzed_before = rezzed;
  // At exactly 400 pixels there is one request for the first child (0, 0, 1) at time 12.5. An
  // empty QuadGroup is added as child 1 with depth testing off, and rezzed grows by one.
  set_size_on_screen(*tree.root, cull, 400.0f);
  cull(*tree.root);
  ASSERT_EQ(tree.pager.requests.size(), 1u);
  EXPECT_EQ(tree.pager.requests[0].first_child, TileIndex(0, 0, 1));
  EXPECT_EQ(tree.pager.requests[0].lod, tree.root.get());
  EXPECT_EQ(tree.pager.requests[0].time, 12.5);
  EXPECT_TRUE(tree.pager.requests[0].createLODs) << "level 1 of 4 is refinable";
  ASSERT_EQ(tree.root->getNumChildren(), 2u);
  auto* group = dynamic_cast<QuadGroup*>(tree.root->getChild(1));
  ASSERT_TRUE(group);
  EXPECT_EQ(group->getStateSet()->getMode(GL_DEPTH_TEST), osg::StateAttribute::OFF);
  EXPECT_EQ(rezzed, rezzed_before + 1);
  EXPECT_EQ(tree.tile_culls->count, 2) << "the coarse tile stays until the children arrive";
  EXPECT_EQ(tree.root->_timeOfLastTraversal, 12.5);

  // A later frame while the group is still pending files no second request and keeps drawing the
  // tile.
  stamp->setReferenceTime(13.0);
  cull(*tree.root);
  EXPECT_EQ(tree.pager.requests.size(), 1u) << "one request per refinement";
  EXPECT_EQ(tree.tile_culls->count, 3);

  // The four children arrive (two of them missing: level 1 has 2 x 1 tiles).
  TileIndex children[4];
  TileIndex(0, 0, 0).get_children(children);
  osg::ref_ptr<CullCounter> child_culls = new CullCounter;
  // Children are added in reverse order. Indices 2 and 3 lie outside level 1, so createLOD returns
  // null for them. The group stays incomplete until the fourth add, even though that add is null,
  // and it ends up holding two children.
  for (int i = 3; i >= 0; --i) {
    osg::ref_ptr<QuadTreeLOD> child = QuadTreeLOD::createLOD(tree.pyramid.reader, children[i]);
    EXPECT_EQ(bool(child), i < 2);
    if (child) {
      child->setCullCallback(child_culls.get());
      set_size_on_screen(*child, cull, 200.0f);  // not refined further here
    }
    EXPECT_FALSE(group->isComplete());
    group->addChild(child.get());
  }
  EXPECT_TRUE(group->isComplete()) << "a null child counts";
  EXPECT_EQ(group->getNumChildren(), 2u);
  // The complete group is culled instead of the tile. The tile count stays at 3, and each of the
  // two children is culled once.
  cull(*tree.root);
  EXPECT_EQ(tree.tile_culls->count, 3) << "the complete group replaces the tile";
  EXPECT_EQ(child_culls->count, 2);
  EXPECT_EQ(tree.pager.requests.size(), 1u);
}

// Without a frame stamp, the frame number keeps its earlier value, while the time and the
// request's time both become 0.
TEST(QuadTreeLODTest, TraversalWithoutFrameStampStampsTimeZero) {
  Tree tree;
  Cull cull(nullptr);
  tree.root->_frameNumberOfLastTraversal = 3;
  tree.root->_timeOfLastTraversal = 8.0;
  set_size_on_screen(*tree.root, cull, 1000.0f);
  cull(*tree.root);
  EXPECT_EQ(tree.root->_frameNumberOfLastTraversal, 3);
  EXPECT_EQ(tree.root->_timeOfLastTraversal, 0.0);
  ASSERT_EQ(tree.pager.requests.size(), 1u);
  EXPECT_EQ(tree.pager.requests[0].time, 0.0);
}

// The children of (1, 0, 2) lie on level 3, the finest of four, so the first child is (2, 0, 3)
// and createLODs is false.
TEST(QuadTreeLODTest, ChildrenAtTheFinestLevelAreRequestedAsPlainTiles) {
  Tree tree;
  osg::ref_ptr<QuadTreeLOD> lod = QuadTreeLOD::createLOD(tree.pyramid.reader, TileIndex(1, 0, 2));
  ASSERT_TRUE(lod);
  CreateTile::generateLODGroup(lod.get(), tree.pyramid.reader, lod->_tileIndex, nullptr);
  ASSERT_EQ(tree.pager.requests.size(), 1u);
  EXPECT_EQ(tree.pager.requests[0].first_child, TileIndex(2, 0, 3));
  EXPECT_FALSE(tree.pager.requests[0].createLODs);
}

// A pyramid with a single level has nothing to refine into.
TEST(QuadTreeLODTest, OneLevelPyramidKeepsDrawingItsRoot) {
  velmora_test::TempDir dir;
  const QuadTreeInfo info(vw::BBox2i(100, 100, 200, 150), vw::Vector2i(4000, 2000), 256, dir / "tiles", "jpg");
  ASSERT_EQ(info.m_nlevels, 1);
  auto reader = std::make_shared<QuadTreeReader>(std::make_shared<TileStatusSet>(info, 0));
  RecordingPager pager;
  reader->m_pager = &pager;
  std::filesystem::create_directories(dir / "tiles");
  vw::write_image(info.compute_tile_filename(0, 0, 0), velmora_test::gradient_image(256, 256));
  osg::ref_ptr<QuadTreeLOD> root = QuadTreeLOD::createLOD(reader, TileIndex(0, 0, 0));
  ASSERT_TRUE(root);
  osg::ref_ptr<CullCounter> tile_culls = new CullCounter;
  root->getChild(0)->setCullCallback(tile_culls.get());
  Cull cull(nullptr);
  // Even at 5000 pixels the root files no request and keeps drawing its only tile.
  set_size_on_screen(*root, cull, 5000.0f);
  cull(*root);
  EXPECT_EQ(tile_culls->count, 1);
  EXPECT_EQ(root->getNumChildren(), 1u);
  EXPECT_TRUE(pager.requests.empty());
}

TEST(QuadTreeLODTest, NodeTypesNameTheTreesOwnKinds) {
  Tree tree;
  osg::ref_ptr<QuadGroup> group = new QuadGroup;
  osg::ref_ptr<osg::LOD> lod = new osg::LOD;
  osg::ref_ptr<osg::Group> plain = new osg::Group;
  osg::ref_ptr<osg::Geode> geode = new osg::Geode;
  osg::ref_ptr<osg::Node> node = new osg::Node;
  // node_type names the tree's own classes first, then falls back to the osg kinds, down to
  // "unknown Node type" for a plain Node.
  EXPECT_EQ(QuadTreeLOD::node_type(nullptr), "NULL");
  EXPECT_EQ(QuadTreeLOD::node_type(tree.root.get()), "QuadTreeLOD");
  EXPECT_EQ(QuadTreeLOD::node_type(lod.get()), "LOD");
  EXPECT_EQ(QuadTreeLOD::node_type(group.get()), "QuadGroup");
  EXPECT_EQ(QuadTreeLOD::node_type(plain.get()), "Group");
  EXPECT_EQ(QuadTreeLOD::node_type(tree.root->getChild(0)), "TileNode");
  EXPECT_EQ(QuadTreeLOD::node_type(geode.get()), "Geode");
  EXPECT_EQ(QuadTreeLOD::node_type(node.get()), "unknown Node type");
  EXPECT_STREQ(tree.root->className(), "QuadTreeLOD");
  EXPECT_STREQ(group->className(), "QuadGroup");
  // stats starts with the tile index and the reference count.
  EXPECT_EQ(tree.root->stats().rfind("(x:0 y:0 l:0);  refcnt=", 0), 0u);
}

// A group is derefinable only when none of its children is refined itself.
TEST(QuadTreeLODTest, GroupKnowsWhetherItsChildrenAreRefined) {
  Tree tree;
  osg::ref_ptr<QuadGroup> group = new QuadGroup;
  osg::ref_ptr<QuadTreeLOD> a = QuadTreeLOD::createLOD(tree.pyramid.reader, TileIndex(0, 0, 1));
  osg::ref_ptr<QuadTreeLOD> b = QuadTreeLOD::createLOD(tree.pyramid.reader, TileIndex(1, 0, 1));
  group->addChild(a.get());
  group->addChild(b.get());
  EXPECT_TRUE(group->hasNoHighResChildren());
  // Giving b a group as its second child counts it as refined.
  b->addChild(new QuadGroup);
  EXPECT_FALSE(group->hasNoHighResChildren());
  a->_frameNumberOfLastTraversal = 4;
  b->_frameNumberOfLastTraversal = 9;
  // The group reports the latest frame among its children: 4 and 9 give 9.
  EXPECT_EQ(group->getFrameNumberOfLastTraversal(), 9);
  // A group's stats nest the stats of its children.
  EXPECT_EQ(group->stats().rfind("[QuadGroup refcnt=1 [(x:0 y:0 l:1);  refcnt=", 0), 0u);
}
