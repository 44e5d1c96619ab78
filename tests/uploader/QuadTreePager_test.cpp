// Tests of the tile-paging thread: requests filed once and refreshed, newest
// first, groups built only once pass 2 has produced them (refining, then
// loading), merging, expiry deepest first, a replaced scene, an abandoned
// stitch, and stopping.
#include "uploader/QuadTreePager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <osg/FrameStamp>

#include "tests/uploader/support/ViewerTiles.h"
#include "uploader/CreateTile.h"
#include "uploader/QuadTreeLOD.h"
#include "uploader/QuadTreeReader.h"
#include "velmora-common/TileStatusSet.h"

using velmora_test::ViewerPyramid;

namespace {

// Waits generously for a condition another thread makes true.
bool eventually(std::function<bool()> const& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The view's side: counts the pager's calls for repaints. While held, each
// call waits inside (after handing a group over, holding no pager lock) until
// the test releases it, so a test can look at one built group at a time.
class TestView : public osgGA::GUIActionAdapter {
 public:
  void requestRedraw() override {}
  void requestWarpPointer(float, float) override {}
  void requestContinuousUpdate(bool needed) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!needed) return;
    const int call = ++m_updates;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return !m_hold || call <= m_released; });
  }
  // Waits until the pager has asked for n repaints in all.
  bool wait_for_updates(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_updates >= n; });
  }
  void hold(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = on;
    m_changed.notify_all();
  }
  // Lets the calls made so far return; later ones wait while held.
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = m_updates;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_updates = 0;
  int m_released = 0;
  bool m_hold = false;
};

// A pager over a small pyramid whose every tile file exists; the set decides
// which tiles count as produced (pass2_levels 0: a finished pyramid).
struct Paging {
  explicit Paging(int pass2_levels = 0) : set(std::make_shared<TileStatusSet>(pyramid.info, pass2_levels)) {
    for (int level = 0; level < 4; ++level) {
      const vw::Vector2i n = pyramid.info.valid_tiles_at_level(level);
      for (int y = 0; y < n.y(); ++y)
        for (int x = 0; x < n.x(); ++x) pyramid.write_tile(TileIndex(x, y, level));
    }
    reader = make_reader(set);
    pager.setGUIActionAdapter(&view);
  }
  ~Paging() {
    view.hold(false);
    pager.stop();
    pager.setGUIActionAdapter(nullptr);
  }
  std::shared_ptr<QuadTreeReader> make_reader(std::shared_ptr<TileStatusSet> tile_status_set) {
    auto r = std::make_shared<QuadTreeReader>(std::move(tile_status_set));
    r->m_pager = &pager;
    return r;
  }
  // The tile as an unrefined LOD, then its refinement filed at time t.
  osg::ref_ptr<QuadTreeLOD> refine(TileIndex const& tile, double t, std::shared_ptr<QuadTreeReader> r = nullptr) {
    if (!r) r = reader;
    osg::ref_ptr<QuadTreeLOD> lod = QuadTreeLOD::createLOD(r, tile);
    EXPECT_TRUE(lod);
    if (!lod) return lod;
    stamp->setReferenceTime(t);
    CreateTile::generateLODGroup(lod.get(), r, tile, stamp.get());
    return lod;
  }
  static QuadGroup* group_of(QuadTreeLOD& lod) {
    return lod.getNumChildren() == 2 ? dynamic_cast<QuadGroup*>(lod.getChild(1)) : nullptr;
  }
  static bool complete(QuadTreeLOD& lod) {
    QuadGroup* group = group_of(lod);
    return group && group->isComplete();
  }
  // Lets the pager's work tile (work level 1) be produced.
  void produce(TileIndex const& work_tile) {
    TileIndex handed;
    while (!handed_out.count(work_tile) && set->get_work_subtree(handed)) handed_out.insert(handed);
    ASSERT_TRUE(handed_out.count(work_tile));
    set->mark_subtree_done(work_tile);
  }
  std::set<TileIndex> handed_out;

  ViewerPyramid pyramid;
  std::shared_ptr<TileStatusSet> set;
  TestView view;
  QuadTreePager pager;
  std::shared_ptr<QuadTreeReader> reader;
  osg::ref_ptr<osg::FrameStamp> stamp = new osg::FrameStamp;
};

}  // namespace

TEST(QuadTreePagerTest, SecondRequestForAGroupOnlyRefreshesIt) {
  Paging paging;
  osg::ref_ptr<QuadTreeLOD> root = paging.refine(TileIndex(0, 0, 0), 1.0);
  EXPECT_EQ(paging.pager.pending_request_count(), 1);
  osg::ref_ptr<QuadTreeLOD> again = QuadTreeLOD::createLOD(paging.reader, TileIndex(0, 0, 0));
  paging.stamp->setReferenceTime(5.0);
  paging.pager.requestTileFile(TileIndex(0, 0, 1), again.get(), 2.0f, paging.stamp.get(), true, paging.reader);
  EXPECT_EQ(paging.pager.pending_request_count(), 1);
  EXPECT_EQ(paging.pager.get_request_status(), QuadTreePager::PAGER_IDLE);

  // Served for the LOD that asked first.
  paging.pager.start();
  ASSERT_TRUE(paging.view.wait_for_updates(1));
  paging.pager.addLoadedDataToSceneGraph(0.0);
  EXPECT_TRUE(Paging::complete(*root));
  EXPECT_EQ(again->getNumChildren(), 1u);
  EXPECT_EQ(paging.pager.active_refinement_count(), 1);
  // Children above the finest level arrive as LODs; missing tiles as null.
  QuadGroup* group = Paging::group_of(*root);
  ASSERT_EQ(group->getNumChildren(), 2u);
  EXPECT_EQ(QuadTreeLOD::node_type(group->getChild(0)), "QuadTreeLOD");
}

TEST(QuadTreePagerTest, SortsNewestFirstThenByPriority) {
  osg::ref_ptr<QuadTreePager::TileRequest> a = new QuadTreePager::TileRequest, b = new QuadTreePager::TileRequest;
  a->_timeOfLastRequest = 2.0;
  b->_timeOfLastRequest = 1.0;
  b->_priorityOfLastRequest = 5.0f;
  QuadTreePager::SortFileRequestFunctor newer;
  EXPECT_TRUE(newer(a, b));
  EXPECT_FALSE(newer(b, a));
  b->_timeOfLastRequest = 2.0;
  EXPECT_TRUE(newer(b, a));
  EXPECT_FALSE(newer(a, a));
}

TEST(QuadTreePagerTest, ServesTheNewestRequestFirst) {
  Paging paging;
  osg::ref_ptr<QuadTreeLOD> older = paging.refine(TileIndex(0, 0, 1), 1.0);
  osg::ref_ptr<QuadTreeLOD> newer = paging.refine(TileIndex(1, 0, 1), 2.0);
  paging.view.hold(true);
  paging.pager.start();
  ASSERT_TRUE(paging.view.wait_for_updates(1));
  paging.pager.addLoadedDataToSceneGraph(0.0);
  EXPECT_TRUE(Paging::complete(*newer));
  EXPECT_FALSE(Paging::complete(*older));
  paging.view.release();
  ASSERT_TRUE(paging.view.wait_for_updates(2));
  paging.pager.addLoadedDataToSceneGraph(0.0);
  EXPECT_TRUE(Paging::complete(*older));
  // Level 2 of 4 is refinable: its tiles come as LODs.
  EXPECT_EQ(QuadTreeLOD::node_type(Paging::group_of(*older)->getChild(0)), "QuadTreeLOD");
  paging.view.hold(false);
  EXPECT_TRUE(eventually([&] { return paging.pager.get_request_status() == QuadTreePager::PAGER_IDLE; }));
}

// Pass 2 writes levels 2 and 3 below the work tiles (0, 0, 1) and (1, 0, 1).
TEST(QuadTreePagerTest, GroupsAreBuiltOncePassTwoHasProducedThem) {
  Paging paging(2);
  osg::ref_ptr<QuadTreeLOD> left = paging.refine(TileIndex(0, 0, 1), 1.0);
  osg::ref_ptr<QuadTreeLOD> right = paging.refine(TileIndex(1, 0, 1), 2.0);
  paging.view.hold(true);
  paging.pager.start();
  EXPECT_TRUE(eventually([&] { return paging.pager.get_request_status() == QuadTreePager::PAGER_REFINING; }));
  EXPECT_EQ(paging.pager.built_request_count(), 0);
  EXPECT_EQ(paging.pager.pending_request_count(), 2);

  // One wanted group exists: built, still refining for the other.
  paging.produce(TileIndex(0, 0, 1));
  ASSERT_TRUE(paging.view.wait_for_updates(1));
  EXPECT_EQ(paging.pager.get_request_status(), QuadTreePager::PAGER_REFINING);
  paging.pager.addLoadedDataToSceneGraph(0.0);
  EXPECT_TRUE(Paging::complete(*left));
  EXPECT_FALSE(Paging::complete(*right));
  paging.view.release();

  // The last one: loading while it is built.
  paging.produce(TileIndex(1, 0, 1));
  ASSERT_TRUE(paging.view.wait_for_updates(2));
  EXPECT_EQ(paging.pager.get_request_status(), QuadTreePager::PAGER_LOADING);
  paging.pager.addLoadedDataToSceneGraph(0.0);
  EXPECT_TRUE(Paging::complete(*right));
  paging.view.hold(false);
  EXPECT_TRUE(eventually([&] { return paging.pager.get_request_status() == QuadTreePager::PAGER_IDLE; }));
}

TEST(QuadTreePagerTest, AbandonedStitchDropsItsRequests) {
  Paging paging(2);
  osg::ref_ptr<QuadTreeLOD> lod = paging.refine(TileIndex(0, 0, 1), 1.0);
  paging.pager.start();
  EXPECT_TRUE(eventually([&] { return paging.pager.get_request_status() == QuadTreePager::PAGER_REFINING; }));
  paging.set->abandon();
  EXPECT_TRUE(eventually([&] { return paging.pager.get_request_status() == QuadTreePager::PAGER_IDLE; }));
  EXPECT_EQ(paging.pager.pending_request_count(), 0);
  paging.pager.stop();
  EXPECT_FALSE(paging.pager.isRunning());
  EXPECT_FALSE(Paging::complete(*lod));
}

TEST(QuadTreePagerTest, RequestsOfAReplacedSceneAreDropped) {
  Paging paging(2);
  osg::ref_ptr<QuadTreeLOD> old_lod = paging.refine(TileIndex(0, 0, 1), 1.0);
  // The view is given a new scene over a finished pyramid of the same files.
  auto new_reader = paging.make_reader(std::make_shared<TileStatusSet>(paging.pyramid.info, 0));
  paging.pager.setQuadTreeReader(new_reader);
  EXPECT_EQ(paging.pager.pending_request_count(), 0);
  osg::ref_ptr<QuadTreeLOD> new_lod = paging.refine(TileIndex(1, 0, 1), 2.0, new_reader);
  paging.pager.start();
  ASSERT_TRUE(paging.view.wait_for_updates(1));
  paging.pager.addLoadedDataToSceneGraph(0.0);
  EXPECT_TRUE(Paging::complete(*new_lod));
  EXPECT_FALSE(Paging::complete(*old_lod));
}

TEST(QuadTreePagerTest, MixedScenesInTheQueueKeepOnlyTheNewest) {
  Paging paging(2);
  osg::ref_ptr<QuadTreeLOD> old_lod = paging.refine(TileIndex(0, 0, 1), 1.0);
  auto new_reader = paging.make_reader(std::make_shared<TileStatusSet>(paging.pyramid.info, 0));
  osg::ref_ptr<QuadTreeLOD> new_lod = paging.refine(TileIndex(1, 0, 1), 2.0, new_reader);
  paging.view.hold(true);
  paging.pager.start();
  ASSERT_TRUE(paging.view.wait_for_updates(1));
  EXPECT_EQ(paging.pager.pending_request_count(), 0) << "the older scene's request is gone";
  paging.pager.addLoadedDataToSceneGraph(0.0);
  EXPECT_TRUE(Paging::complete(*new_lod));
  EXPECT_FALSE(Paging::complete(*old_lod));
}

// Expiry: not wanted for more than 10 s, deepest refinement first, one per
// frame.
TEST(QuadTreePagerTest, ExpiredRefinementsCollapseFromTheBottomOnePerFrame) {
  Paging paging;
  osg::ref_ptr<QuadTreeLOD> root = paging.refine(TileIndex(0, 0, 0), 1.0);
  paging.pager.start();
  ASSERT_TRUE(paging.view.wait_for_updates(1));
  paging.pager.addLoadedDataToSceneGraph(0.0);
  ASSERT_TRUE(Paging::complete(*root));
  auto* child = dynamic_cast<QuadTreeLOD*>(Paging::group_of(*root)->getChild(0));
  ASSERT_TRUE(child);
  paging.stamp->setReferenceTime(3.0);
  CreateTile::generateLODGroup(child, paging.reader, child->_tileIndex, paging.stamp.get());
  ASSERT_TRUE(paging.view.wait_for_updates(2));
  paging.pager.addLoadedDataToSceneGraph(0.0);
  ASSERT_TRUE(Paging::complete(*child));
  EXPECT_EQ(paging.pager.active_refinement_count(), 2);

  const int rezzed_before = rezzed;
  root->_timeOfLastTraversal = 5.0;
  child->_timeOfLastTraversal = 10.0;
  paging.pager.removeExpiredSubgraphs(20.0);  // the child was wanted exactly 10 s ago: kept
  EXPECT_EQ(paging.pager.active_refinement_count(), 2);
  EXPECT_TRUE(Paging::complete(*root));

  paging.pager.removeExpiredSubgraphs(20.5);
  EXPECT_EQ(child->getNumChildren(), 1u) << "the deeper refinement goes first";
  EXPECT_TRUE(Paging::complete(*root));
  EXPECT_EQ(paging.pager.active_refinement_count(), 1);
  paging.pager.removeExpiredSubgraphs(20.5);
  EXPECT_EQ(root->getNumChildren(), 1u);
  EXPECT_EQ(paging.pager.active_refinement_count(), 0);
  EXPECT_EQ(rezzed, rezzed_before - 2);
  paging.pager.removeExpiredSubgraphs(100.0);
}

TEST(QuadTreePagerTest, StopsWhileIdle) {
  Paging paging;
  paging.pager.start();
  EXPECT_TRUE(eventually([&] { return paging.pager.isRunning(); }));
  paging.pager.stop();
  EXPECT_FALSE(paging.pager.isRunning());
}
