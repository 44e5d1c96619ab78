#include "velmora-common/TileStatusSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>

#include "tests/common/support/SharedLog.h"

namespace {

// A pyramid over a width x height panorama with 256-pixel tiles.
QuadTreeInfo pyramid(int width, int height) {
  return QuadTreeInfo(vw::BBox2i(0, 0, width, height), vw::Vector2i(2 * width, 2 * height), 256,
                      "/tiles", "jpg");
}

using velmora_test::SharedLog;

std::vector<TileIndex> take_all_work(TileStatusSet& set) {
  std::vector<TileIndex> taken;
  TileIndex tile;
  while (set.get_work_subtree(tile)) taken.push_back(tile);
  return taken;
}

std::vector<TileIndex> stream_all(TileStatusSet& set) {
  std::vector<TileIndex> tiles;
  TileStream stream(set);
  TileIndex tile;
  while (stream.wait_for_next_tile(tile)) tiles.push_back(tile);
  return tiles;
}

// A work level of 20 x 12 tiles: 10240 x 6144 pixels, 7 levels, one pass-2 level.
class TwentyByTwelve : public testing::Test {
 protected:
  QuadTreeInfo const m_info = pyramid(10240, 6144);
  TileStatusSet m_set{m_info, 1};
};

TEST_F(TwentyByTwelve, WorkIsHandedOutBandByBandColumnByColumn) {
  EXPECT_EQ(m_set.work_level(), 5);
  EXPECT_EQ(m_set.num_total_subtrees(), 241);
  SharedLog log;
  std::vector<TileIndex> const taken = take_all_work(m_set);
  ASSERT_EQ(taken.size(), 240u);
  for (int j = 0; j < 8; ++j) EXPECT_EQ(taken[static_cast<std::size_t>(j)], TileIndex(0, j, 5));
  EXPECT_EQ(taken[8], TileIndex(1, 0, 5));
  EXPECT_EQ(taken[159], TileIndex(19, 7, 5));
  EXPECT_EQ(taken[160], TileIndex(0, 8, 5));  // the 161st: the second band starts
  EXPECT_EQ(taken[164], TileIndex(1, 8, 5));  // four rows in the last band
  EXPECT_EQ(taken.back(), TileIndex(19, 11, 5));
  EXPECT_EQ(std::set<TileIndex>(taken.begin(), taken.end()).size(), 240u);
  EXPECT_EQ(log.count("get_work_subtree returning (x:0 y:0 l:5) (low priority)\n"), 1);
}

TEST_F(TwentyByTwelve, ViewerRequestMovesItsWorkToTheFront) {
  SharedLog log;
  bool all_ready = false;
  // The children of A lie in work tile (10, 10), those of B in (3, 4).
  std::vector<TileIndex> const parents = {TileIndex(10, 10, 5), TileIndex(3, 4, 5)};
  EXPECT_EQ(m_set.request_and_prioritize_children(parents, all_ready), -1);
  EXPECT_FALSE(all_ready);
  TileIndex tile;
  ASSERT_TRUE(m_set.get_work_subtree(tile));
  EXPECT_EQ(tile, TileIndex(10, 10, 5));
  ASSERT_TRUE(m_set.get_work_subtree(tile));
  EXPECT_EQ(tile, TileIndex(3, 4, 5));
  EXPECT_EQ(log.count(" (high priority)\n"), 2);
  ASSERT_TRUE(m_set.get_work_subtree(tile));
  EXPECT_EQ(tile, TileIndex(0, 0, 5));
  EXPECT_EQ(log.count("get_work_subtree returning (x:0 y:0 l:5) (low priority)\n"), 1);

  // A tile whose work is being blended is not there yet, and nothing is queued for it.
  EXPECT_FALSE(m_set.request_tile(TileIndex(21, 20, 6)));
  EXPECT_FALSE(m_set.request_tile(TileIndex(42, 41, 7)));  // below the finest level too
  ASSERT_TRUE(m_set.get_work_subtree(tile));
  EXPECT_EQ(tile, TileIndex(0, 1, 5));

  // A new request replaces the earlier priorities; stale entries are skipped.
  EXPECT_EQ(m_set.request_and_prioritize_children({TileIndex(7, 7, 5), TileIndex(10, 10, 5)}, all_ready), -1);
  EXPECT_EQ(m_set.request_and_prioritize_children({TileIndex(9, 9, 5)}, all_ready), -1);
  ASSERT_TRUE(m_set.get_work_subtree(tile));
  EXPECT_EQ(tile, TileIndex(9, 9, 5));
  ASSERT_TRUE(m_set.get_work_subtree(tile));
  EXPECT_EQ(tile, TileIndex(0, 2, 5));

  // Finished work and tiles written by pass 1 are available.
  m_set.mark_subtree_done(TileIndex(10, 10, 5));
  EXPECT_EQ(m_set.request_and_prioritize_children(
                {TileIndex(3, 4, 5), TileIndex(10, 10, 5), TileIndex(1, 1, 4)}, all_ready),
            1);
  EXPECT_FALSE(all_ready);
  EXPECT_EQ(m_set.request_and_prioritize_children({TileIndex(1, 1, 4), TileIndex(0, 0, 0)}, all_ready), 0);
  EXPECT_TRUE(all_ready);
  EXPECT_EQ(m_set.request_and_prioritize_children({}, all_ready), -1);
  EXPECT_TRUE(all_ready);
  EXPECT_TRUE(m_set.request_tile(TileIndex(-1, 0, 6)));  // outside the pyramid
  EXPECT_TRUE(m_set.request_tile(TileIndex(40, 0, 6)));
  EXPECT_TRUE(m_set.request_children(TileIndex(10, 10, 5)));
  EXPECT_FALSE(m_set.request_children(TileIndex(11, 10, 5)));

  TileIndex work;
  EXPECT_FALSE(m_set.find_containing_work_tile(TileIndex(1, 1, 4), work));
  ASSERT_TRUE(m_set.find_containing_work_tile(TileIndex(43, 41, 7), work));
  EXPECT_EQ(work, TileIndex(10, 10, 5));
}

TEST(TileStream, PassOneLevelsThenSubtreesInCompletionOrder) {
  // 3 levels, work level 1 with 2 x 2 tiles; the finest level has 3 x 3 tiles.
  QuadTreeInfo const info = pyramid(700, 600);
  TileStatusSet set(info, 1);
  ASSERT_EQ(set.work_level(), 1);
  ASSERT_EQ(take_all_work(set).size(), 4u);
  for (TileIndex const& done : {TileIndex(1, 1, 1), TileIndex(0, 0, 1), TileIndex(1, 0, 1), TileIndex(0, 1, 1)})
    set.mark_subtree_done(done);

  std::vector<TileIndex> const expected = {
      TileIndex(0, 0, 0), TileIndex(0, 0, 1), TileIndex(1, 0, 1), TileIndex(0, 1, 1), TileIndex(1, 1, 1),
      TileIndex(2, 2, 2),                                                            // of (1, 1)
      TileIndex(0, 0, 2), TileIndex(1, 0, 2), TileIndex(0, 1, 2), TileIndex(1, 1, 2),  // of (0, 0)
      TileIndex(2, 0, 2), TileIndex(2, 1, 2),                                        // of (1, 0)
      TileIndex(0, 2, 2), TileIndex(1, 2, 2),                                        // of (0, 1)
  };
  EXPECT_EQ(stream_all(set), expected);
  EXPECT_EQ(static_cast<int>(expected.size()), info.count_tiles());
}

TEST(TileStream, CurrentTileIsTheLastReturned) {
  QuadTreeInfo const info = pyramid(1000, 1000);
  TileStatusSet set(info, 0);
  TileStream stream(set);
  TileIndex tile;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(stream.wait_for_next_tile(tile));
    EXPECT_EQ(stream.current_tile(), tile);
  }
  EXPECT_EQ(tile, TileIndex(1, 0, 2));
}

TEST(TileStatusSet, WithoutPass2EveryTileIsThereAlready) {
  QuadTreeInfo const info = pyramid(1000, 1000);
  SharedLog log;
  TileStatusSet set(info, 0);
  EXPECT_EQ(log.count("TileStatusSet created, m_work_level=2 width=4 height=4\n"), 1);
  EXPECT_EQ(set.work_level(), 2);
  EXPECT_EQ(set.num_total_subtrees(), 1);
  for (TileIndex const& tile : {TileIndex(0, 0, 0), TileIndex(3, 3, 2), TileIndex(7, 7, 3)})
    EXPECT_TRUE(set.request_tile(tile)) << tile;
  set.wait_for_tile(TileIndex(3, 1, 2));
  EXPECT_EQ(log.count("  wait_for_tile: tile(x=3,y=1,l=2) done in pass1\n"), 1);
  set.wait_for_tile(TileIndex(7, 7, 3));  // nothing will ever write it: no wait
  TileIndex tile;
  EXPECT_FALSE(set.get_work_subtree(tile));

  std::vector<TileIndex> expected;
  for (int level = 0; level < 3; ++level) {
    vw::Vector2i const n = info.valid_tiles_at_level(level);
    for (int y = 0; y < n.y(); ++y)
      for (int x = 0; x < n.x(); ++x) expected.push_back(TileIndex(x, y, level));
  }
  EXPECT_EQ(stream_all(set), expected);
  EXPECT_EQ(expected.size(), 21u);
}

TEST(TileStatusSet, SmallPanoramasClampTheWorkLevel) {
  struct Case {
    int nlevels, pass2_levels, work_level;
  };
  for (Case const& c : {Case{8, 2, 5}, Case{3, 2, 0}, Case{2, 2, 0}, Case{1, 2, 0}, Case{3, 0, 2}, Case{3, -1, 2}})
    EXPECT_EQ(TileStatusSet::clamped_work_level(c.nlevels, c.pass2_levels), c.work_level)
        << c.nlevels << " " << c.pass2_levels;

  // 400 x 300: 2 levels, so one pass-2 level below the top tile instead of two.
  QuadTreeInfo const two = pyramid(400, 300);
  TileStatusSet set(two, 2);
  EXPECT_EQ(set.work_level(), 0);
  EXPECT_EQ(set.effective_pass2_levels(), 1);
  EXPECT_EQ(set.num_total_subtrees(), 2);
  EXPECT_EQ(take_all_work(set), std::vector<TileIndex>{TileIndex(0, 0, 0)});
  set.mark_subtree_done(TileIndex(0, 0, 0));
  std::vector<TileIndex> const expected = {TileIndex(0, 0, 0), TileIndex(0, 0, 1), TileIndex(1, 0, 1),
                                           TileIndex(0, 1, 1), TileIndex(1, 1, 1)};
  EXPECT_EQ(stream_all(set), expected);

  // One tile: nothing is left for pass 2.
  QuadTreeInfo const one = pyramid(200, 100);
  TileStatusSet single(one, 2);
  EXPECT_EQ(single.work_level(), 0);
  EXPECT_EQ(single.effective_pass2_levels(), 0);
  EXPECT_EQ(single.num_total_subtrees(), 1);
  EXPECT_TRUE(take_all_work(single).empty());
  EXPECT_EQ(stream_all(single), std::vector<TileIndex>{TileIndex(0, 0, 0)});
}

TEST(TileStatusSet, WorkersExportViewerAndStreamRunTogether) {
  SharedLog quiet(vw::WarningMessage);
  QuadTreeInfo const info = pyramid(20000, 10000);  // 8 levels, 4234 tiles
  TileStatusSet set(info, 2);
  ASSERT_EQ(set.work_level(), 5);
  ASSERT_EQ(set.num_total_subtrees(), 201);

  std::vector<TileIndex> streamed;
  std::thread reader([&] { streamed = stream_all(set); });
  std::atomic<int> exported{0};
  std::thread exporter([&] {
    // Waits for the finest tiles of one row, as an export reading a band does.
    for (int x = 0; x < 79; ++x) {
      set.wait_for_tile(TileIndex(x, 20, 7));
      ++exported;
    }
  });
  std::thread viewer([&] {
    std::mt19937 random(1);
    for (int i = 0; i < 300; ++i) {
      std::vector<TileIndex> parents;
      for (int k = 0; k < 4; ++k)
        parents.push_back(TileIndex(static_cast<int>(random() % 40), static_cast<int>(random() % 20), 6));
      bool all_ready;
      set.request_and_prioritize_children(parents, all_ready);
    }
  });
  std::vector<std::thread> workers;
  std::mutex finished_mutex;
  std::vector<TileIndex> handed_out;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      TileIndex tile;
      while (set.get_work_subtree(tile)) {
        {
          std::lock_guard<std::mutex> lock(finished_mutex);
          handed_out.push_back(tile);
        }
        set.mark_subtree_done(tile);
      }
    });
  for (std::thread& worker : workers) worker.join();
  viewer.join();
  exporter.join();
  reader.join();

  EXPECT_EQ(exported.load(), 79);
  EXPECT_EQ(handed_out.size(), 200u);
  EXPECT_EQ(std::set<TileIndex>(handed_out.begin(), handed_out.end()).size(), 200u);

  // Every tile exactly once, each inside its level.
  ASSERT_EQ(static_cast<int>(streamed.size()), info.count_tiles());
  std::set<TileIndex> const unique(streamed.begin(), streamed.end());
  EXPECT_EQ(unique.size(), streamed.size());
  for (TileIndex const& tile : streamed) {
    vw::Vector2i const n = info.valid_tiles_at_level(tile.level);
    ASSERT_TRUE(tile.level >= 0 && tile.level < 8 && tile.x >= 0 && tile.y >= 0 && tile.x < n.x() &&
                tile.y < n.y())
        << tile;
  }
  // The pass-1 levels first, then the finer tiles grouped by work tile in
  // the order the workers finished them.
  std::size_t const pass1_tiles = 1 + 2 + 6 + 15 + 50 + 200;
  for (std::size_t i = 0; i < pass1_tiles; ++i) ASSERT_LE(streamed[i].level, 5) << i;
  std::vector<TileIndex> groups;
  TileIndex work;
  for (std::size_t i = pass1_tiles; i < streamed.size(); ++i) {
    ASSERT_TRUE(set.find_containing_work_tile(streamed[i], work));
    if (groups.empty() || groups.back() != work) groups.push_back(work);
  }
  ASSERT_EQ(groups.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(groups[static_cast<std::size_t>(i)], set.subtree(i + 1).tile) << i;
}

TEST(TileStatusSet, AWaiterReturnsOnceItsOwnTileIsDone) {
  QuadTreeInfo const info = pyramid(1000, 1000);
  TileStatusSet set(info, 1);
  TileIndex first, second;
  ASSERT_TRUE(set.get_work_subtree(first));
  ASSERT_TRUE(set.get_work_subtree(second));
  SharedLog log;
  std::thread exporter([&] { set.wait_for_tile(TileIndex(2 * first.x + 1, 2 * first.y, 2)); });
  log.wait_for("  wait_for_tile: tile(x=0,y=0,l=1) waiting\n");
  // Two subtrees finish right after one another; the newest is not the one awaited.
  set.mark_subtree_done(first);
  set.mark_subtree_done(second);
  exporter.join();
  EXPECT_EQ(log.count("    wait_for_tile: done\n"), 1);
  set.wait_for_tile(TileIndex(0, 0, 2));
  EXPECT_EQ(log.count("  wait_for_tile: tile(x=0,y=0,l=1) already done\n"), 1);
}

TEST(TileStatusSet, AbandoningWakesEveryWaiterWithTheUserAbort) {
  QuadTreeInfo const info = pyramid(1000, 1000);
  TileStatusSet set(info, 1);
  TileIndex done;
  ASSERT_TRUE(set.get_work_subtree(done));
  set.mark_subtree_done(done);  // (0, 0, 1)

  SharedLog log;
  std::atomic<int> aborted{0};
  auto expect_abort = [&](auto wait) {
    return std::thread([&aborted, wait] {
      try {
        wait();
      } catch (vw::Aborted const&) {
        ++aborted;
      }
    });
  };
  std::thread tile_waiter = expect_abort([&] { set.wait_for_tile(TileIndex(3, 3, 2)); });
  std::thread subtree_waiter = expect_abort([&] {
    TileStatusSet::Subtree subtree;
    set.wait_for_subtree_by_index(2, subtree);
  });
  std::vector<TileIndex> streamed;
  std::thread stream_reader = expect_abort([&] {
    TileStream stream(set);
    TileIndex tile;
    while (stream.wait_for_next_tile(tile)) streamed.push_back(tile);
  });
  log.wait_for("  wait_for_tile: tile(x=1,y=1,l=1) waiting\n");
  log.wait_for("  wait_for_subtree_by_index: got new tile, index=2 size=2", 2);

  set.abandon();
  tile_waiter.join();
  subtree_waiter.join();
  stream_reader.join();
  EXPECT_EQ(aborted.load(), 3);
  EXPECT_EQ(streamed.size(), 5u + 4u);  // pass 1 and the one finished subtree
  EXPECT_TRUE(set.is_abandoned());
  EXPECT_EQ(log.count("TileStatusSet abandoned with 1 of 4 work tiles done\n"), 1);

  // No more work; what is done stays available; nothing waits any more.
  TileIndex tile;
  EXPECT_FALSE(set.get_work_subtree(tile));
  set.wait_for_tile(TileIndex(1, 1, 2));
  EXPECT_THROW(set.wait_for_tile(TileIndex(2, 2, 2)), vw::Aborted);
  EXPECT_FALSE(set.request_tile(TileIndex(2, 2, 2)));
  set.abandon();  // again: no effect
}

// A wait on a thread of its own, with its own progress callback: cancel()
// raises the waiter's abort and tells how long the wait took to end.
class Waiter {
 public:
  explicit Waiter(std::function<void(vw::ProgressCallback const&)> wait)
      : m_ended(std::async(std::launch::async, [this, wait = std::move(wait)] {
          try {
            wait(m_callback);
            return std::string("returned");
          } catch (vw::Aborted const&) {
            return std::string("aborted");
          }
        })) {}
  // "aborted" or "returned"; "still waiting" after kDeadlock.
  std::string ending() {
    if (m_ended.wait_for(kDeadlock) != std::future_status::ready) return "still waiting";
    return m_ended.get();
  }
  // Seconds from the cancel to the end of the wait, and how it ended.
  double cancel(std::string& ending_text) {
    auto const start = std::chrono::steady_clock::now();
    m_callback.request_abort();
    ending_text = ending();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  static constexpr auto kDeadlock = std::chrono::seconds(60);
  vw::ProgressCallback m_callback;
  std::future<std::string> m_ended;
};

TEST(TileStatusSet, EachWaitEndsOnItsOwnWaitersCancelAlone) {
  // 1000 x 1000: levels 0 and 1 from pass 1, four work tiles of level 1.
  QuadTreeInfo const info = pyramid(1000, 1000);
  struct Case {
    char const* what;
    std::function<void(TileStatusSet&, vw::ProgressCallback const&)> wait;
    char const* waiting_line;  // logged once the wait is about to sleep
  };
  Case const cases[] = {
      {"one tile", [](TileStatusSet& set, vw::ProgressCallback const& p) { set.wait_for_tile(TileIndex(1, 1, 2), p); },
       "  wait_for_tile: tile(x=0,y=0,l=1) waiting\n"},
      {"one subtree",
       [](TileStatusSet& set, vw::ProgressCallback const& p) {
         TileStatusSet::Subtree subtree;
         set.wait_for_subtree_by_index(1, subtree, p);
       },
       "  wait_for_subtree_by_index: got new tile, index=1 size=1"},
      {"the stream",
       [](TileStatusSet& set, vw::ProgressCallback const& p) {
         TileStream stream(set);
         TileIndex tile;
         while (stream.wait_for_next_tile(tile, p)) {
         }
       },
       "  wait_for_subtree_by_index: got new tile, index=1 size=1"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    TileStatusSet set(info, 1);
    SharedLog log;
    Waiter cancelled([&](vw::ProgressCallback const& p) { c.wait(set, p); });
    Waiter patient([&](vw::ProgressCallback const& p) { c.wait(set, p); });
    log.wait_for(c.waiting_line, 2);
    std::string ending;
    double const seconds = cancelled.cancel(ending);
    EXPECT_EQ(ending, "aborted");
    EXPECT_LT(seconds, 1.0);  // within 100 ms on an idle machine
    EXPECT_EQ(log.count("    TileStatusSet: a waiter gave up on its own cancel\n"), 1);

    // The set, the work and the other waiter are as they were.
    EXPECT_FALSE(set.is_abandoned());
    for (TileIndex const& work : take_all_work(set)) set.mark_subtree_done(work);
    EXPECT_EQ(patient.ending(), "returned");
    if (HasFailure()) set.abandon();  // releases a waiter left behind
  }
}

TEST(TileStream, ACancelledStreamLeavesTheOtherAndCanGoOnLater) {
  // 2000 x 1500: pass 1 writes levels 0 and 1, pass 2 the two finer levels
  // under each of the 2 x 2 work tiles.
  QuadTreeInfo const info = pyramid(2000, 1500);
  TileStatusSet set(info, 2);
  ASSERT_EQ(set.work_level(), 1);
  std::vector<TileIndex> work = take_all_work(set);
  ASSERT_EQ(work.size(), 4u);
  set.mark_subtree_done(work[2]);

  SharedLog log;
  vw::ProgressCallback give_up, keep_on;
  std::vector<TileIndex> first, second;
  TileStream second_stream(set);
  std::atomic<bool> second_aborted{false};
  std::thread first_reader([&] {
    TileStream stream(set);
    TileIndex tile;
    while (stream.wait_for_next_tile(tile, keep_on)) first.push_back(tile);
  });
  std::thread second_reader([&] {
    TileIndex tile;
    try {
      while (second_stream.wait_for_next_tile(tile, give_up)) second.push_back(tile);
    } catch (vw::Aborted const&) {
      second_aborted = true;
    }
  });
  // Both have read pass 1 and the finished subtree and wait for the next one.
  log.wait_for("  wait_for_subtree_by_index: got new tile, index=2 size=2", 2);
  give_up.request_abort();
  second_reader.join();
  EXPECT_TRUE(second_aborted);
  std::size_t const read_before_cancel = second.size();

  // The stitch goes on: the other reader gets every tile, in completion order.
  for (std::size_t k : {3u, 0u, 1u}) set.mark_subtree_done(work[k]);
  first_reader.join();
  std::vector<TileIndex> const expected = stream_all(set);
  EXPECT_EQ(static_cast<int>(expected.size()), info.count_tiles());
  EXPECT_EQ(first, expected);

  // The cancelled stream was left where it stopped: asked again, it goes on
  // from the tile it was waiting for.
  EXPECT_EQ(read_before_cancel, 5u + 4u + 16u);  // pass 1 and the tiles under (1, 0, 1)
  TileIndex tile;
  while (second_stream.wait_for_next_tile(tile, keep_on)) second.push_back(tile);
  EXPECT_EQ(second, expected);
}

// Many short work tiles finished by several workers while several threads
// wait, some able to give up (sleeping in slices), some not (sleeping until
// woken): every waiter gets everything. A wake-up slept through would leave
// a waiter that cannot give up asleep; the watchdog then abandons the set,
// and the test fails instead of hanging.
TEST(TileStatusSet, ManyShortTilesAndSeveralWaitersLoseNoWakeUp) {
  SharedLog quiet(vw::WarningMessage);
  QuadTreeInfo const info = pyramid(20000, 10000);  // 200 work tiles under level 5
  for (int round = 0; round < 10; ++round) {
    TileStatusSet set(info, 2);
    vw::ProgressCallback const never_cancelled;
    vw::ProgressCallback const& sleeper = vw::ProgressCallback::dummy_instance();
    std::vector<std::future<std::size_t>> waiters;
    for (vw::ProgressCallback const* p : {&sleeper, &never_cancelled, &sleeper, &never_cancelled}) {
      waiters.push_back(std::async(std::launch::async, [&set, p] {
        TileStream stream(set);
        TileIndex tile;
        std::size_t n = 0;
        while (stream.wait_for_next_tile(tile, *p)) ++n;
        return n;
      }));
      waiters.push_back(std::async(std::launch::async, [&set, p] {
        // The finest tiles of the last row, as an export of a band waits for them.
        std::size_t n = 0;
        for (int x = 0; x < 79; ++x, ++n) set.wait_for_tile(TileIndex(x, 39, 7), *p);
        return n;
      }));
    }
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&set] {
        TileIndex tile;
        while (set.get_work_subtree(tile)) set.mark_subtree_done(tile);
      });
    for (std::thread& worker : workers) worker.join();
    bool all_woke = true;
    for (auto& waiter : waiters) all_woke = waiter.wait_for(std::chrono::seconds(60)) == std::future_status::ready && all_woke;
    if (!all_woke) set.abandon();
    ASSERT_TRUE(all_woke) << "round " << round;
    for (std::size_t k = 0; k < waiters.size(); ++k)
      EXPECT_EQ(waiters[k].get(), k % 2 == 0 ? std::size_t(info.count_tiles()) : 79u) << k;
  }
}

// Waiters cancelled by their owners while the stitch abandons the set and a
// worker finishes a tile, all at once from several threads, many times: every
// wait ends (by its tile, the cancel or the abandon) and a stream never skips
// or repeats a tile. Run under ThreadSanitizer as well.
TEST(TileStatusSet, CancelledWaitsRaceAnAbandonedSet) {
  SharedLog quiet(vw::WarningMessage);
  QuadTreeInfo const info = pyramid(1000, 1000);
  TileStatusSet reference(info, 1);
  for (TileIndex const& work : take_all_work(reference)) reference.mark_subtree_done(work);
  std::vector<TileIndex> const all_tiles = stream_all(reference);

  for (int round = 0; round < 200; ++round) {
    TileStatusSet set(info, 1);
    TileIndex work;
    ASSERT_TRUE(set.get_work_subtree(work));
    constexpr int nwaiters = 4;
    vw::ProgressCallback callbacks[nwaiters];
    std::vector<TileIndex> streamed[nwaiters];
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto start_together = [&] {
      ++ready;
      while (!go) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int k = 0; k < nwaiters; ++k)
      threads.emplace_back([&, k] {
        start_together();
        try {
          if (k % 2 == 0) {
            TileStream stream(set);
            TileIndex tile;
            while (stream.wait_for_next_tile(tile, callbacks[k])) streamed[k].push_back(tile);
          } else {
            set.wait_for_tile(TileIndex(2 * work.x, 2 * work.y, 2), callbacks[k]);
          }
        } catch (vw::Aborted const&) {
        }
      });
    threads.emplace_back([&] {
      start_together();
      callbacks[0].request_abort();
      callbacks[1].request_abort();
    });
    threads.emplace_back([&] {
      start_together();
      set.abandon();
    });
    threads.emplace_back([&] {
      start_together();
      set.mark_subtree_done(work);
    });
    while (ready < static_cast<int>(threads.size())) std::this_thread::yield();
    go = true;
    for (std::thread& thread : threads) thread.join();

    EXPECT_TRUE(set.is_abandoned());
    for (int k = 0; k < nwaiters; k += 2) {
      ASSERT_LE(streamed[k].size(), all_tiles.size());
      EXPECT_TRUE(std::equal(streamed[k].begin(), streamed[k].end(), all_tiles.begin())) << round << " " << k;
    }
  }
}

TEST(TileStatusSetDeathTest, MisuseIsAnInternalError) {
  QuadTreeInfo const info = pyramid(1000, 1000);
  TileStatusSet set(info, 1);
  EXPECT_EXIT(set.mark_subtree_done(TileIndex(0, 0, 1)), testing::ExitedWithCode(1),
              "m_work_status\\[tile\\] == TileStatusSet::PENDING");
  EXPECT_EXIT(set.mark_subtree_done(TileIndex(0, 0, 2)), testing::ExitedWithCode(1),
              "tile.level == m_work_level");
  EXPECT_EXIT(set.subtree(1), testing::ExitedWithCode(1), "subtree_index < int\\(m_subtree_vec.size\\(\\)\\)");
  TileStatusSet::Subtree subtree;
  EXPECT_EXIT(set.wait_for_subtree_by_index(5, subtree), testing::ExitedWithCode(1),
              "subtree_index < num_total_subtrees\\(\\)");
}

}  // namespace
