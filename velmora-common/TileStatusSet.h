// Pass-2 tile scheduling: hands out the work tiles of a pyramid (one tile of
// the work level each, whose finer levels a worker blends and writes) band by
// band, moves the work the viewer asks for to the front, lets exports wait for
// single tiles, and streams finished tiles in completion order (TileStream).
//
// Blend pass 1 writes levels 0 to work_level() before the set is built; the
// finished subtrees are recorded in completion order, entry 0 being that
// pass-1 part. A stitch that ends without finishing (cancel, failure) calls
// abandon(): every thread waiting for a tile then throws vw::Aborted instead
// of waiting for ever. A waiter can also give up on its own: every wait takes
// the waiter's progress callback, and an abort requested on it ends that one
// wait with vw::Aborted within a few tens of milliseconds
// (velmora-common/CancellableWait.h), leaving the set, the stitch and every
// other waiter as they were.
//
// Locks: the recursive queue mutex before the status mutex, in every operation
// that takes both; one condition, with the status mutex, woken for every
// finished subtree and for abandon(). They are held only to hand out and
// report work, never while a worker blends; a waiter that can give up reads
// its abort flag with no lock held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <vw/Core/ProgressCallback.h>

#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileIndex.h"

class TileStatusSet {
 public:
  enum BlendStatus { QUEUED = 1, PENDING = 2, DONE = 3 };

  // One finished block of the pyramid: the levels first_level to last_level
  // below (and including, for entry 0) the root tile.
  struct Subtree {
    TileIndex tile;
    std::int16_t first_level = 0;
    std::int16_t last_level = 0;
  };

  // Schedules pass2_levels levels below the work level of the pyramid
  // (0: everything is written already, as for a finished project). A pyramid
  // with too few levels for that many gets work level 0 (see
  // clamped_work_level). The set keeps its own copy of the description, which
  // never changes once built.
  TileStatusSet(QuadTreeInfo const& quadtree_info, int pass2_levels);
  TileStatusSet(TileStatusSet const&) = delete;
  TileStatusSet& operator=(TileStatusSet const&) = delete;

  // The work level for a pyramid of nlevels levels and pass2_levels levels
  // below it: nlevels - 1 - pass2_levels, but never below 0 (a panorama too
  // small for that many levels is refined from the single top tile) nor above
  // nlevels - 1.
  static int clamped_work_level(int nlevels, int pass2_levels);

  QuadTreeInfo const& quadtree_info() const { return m_quadtree_info; }
  int work_level() const { return m_work_level; }
  // Levels that pass 2 writes below the work level (after clamping).
  int effective_pass2_levels() const { return m_quadtree_info.m_nlevels - 1 - m_work_level; }
  // The pass-1 part plus one subtree per work tile.
  int num_total_subtrees() const { return m_num_work_tiles + 1; }

  // True when the tile exists now (or will never be written by pass 2);
  // otherwise moves its work tile to the priority queue when still queued.
  bool request_tile(TileIndex const& tile);
  // request_tile on all four children; true when all four exist.
  bool request_children(TileIndex const& tile);
  // The viewer's request: tiles are the parents of the tiles it wants, most
  // important first. Replaces all earlier priorities so that the work of
  // tiles[0] comes first, then tiles[1] ... Returns the smallest index whose
  // four children all exist (-1 when none); all_ready tells whether every
  // entry's children exist.
  int request_and_prioritize_children(std::vector<TileIndex> const& tiles, bool& all_ready);

  // Returns when the tile exists. Throws vw::Aborted when the set is
  // abandoned or the waiter's abort is requested before that.
  void wait_for_tile(TileIndex const& tile,
                     vw::ProgressCallback const& waiter = vw::ProgressCallback::dummy_instance());

  // The next work tile for a pass-2 worker (priority requests first, newest
  // first, then the work queue in band order); false when none is left or the
  // set is abandoned. Every work tile is handed out once.
  bool get_work_subtree(TileIndex& tile);
  // The worker's report that the subtree under a handed-out tile is written.
  void mark_subtree_done(TileIndex const& tile);

  // Entry subtree_index of the finished subtrees (which must exist).
  Subtree subtree(int subtree_index);
  // Blocks until entry subtree_index exists and copies it. Throws vw::Aborted
  // when the set is abandoned or the waiter's abort is requested before that.
  void wait_for_subtree_by_index(
      int subtree_index, Subtree& subtree,
      vw::ProgressCallback const& waiter = vw::ProgressCallback::dummy_instance());

  // The tile's ancestor at the work level (the tile itself at that level);
  // false for a tile above the work level.
  bool find_containing_work_tile(TileIndex const& tile, TileIndex& work_tile) const;

  // The stitch ends without finishing: hands out no more work and wakes every
  // waiter, which then throws vw::Aborted unless what it waits for is done.
  // Idempotent; harmless once every work tile is done.
  void abandon();
  bool is_abandoned() const;

 private:
  TileIndex work_tile_of(TileIndex const& tile) const;
  // One sleep of a wait, the status lock held: returns once a subtree has
  // finished or the set is abandoned (or spuriously, for a waiter that cannot
  // give up); throws vw::Aborted when the waiter's abort is requested first.
  void wait_for_news(std::unique_lock<std::mutex>& status_lock, vw::ProgressCallback const& waiter);

  std::recursive_mutex m_queue_mutex;  // guards the two queues
  mutable std::mutex m_status_mutex;   // guards the status map, subtrees, abandoned flag
  QuadTreeInfo const m_quadtree_info;
  int m_work_level;
  int m_num_work_tiles;
  std::deque<TileIndex> m_work_queue;      // taken from the front
  std::deque<TileIndex> m_priority_queue;  // taken from the back; may hold stale entries
  std::map<TileIndex, BlendStatus> m_work_status;
  std::vector<Subtree> m_subtree_vec;
  std::condition_variable m_subtree_done;
  bool m_abandoned = false;
};

// Reads every tile of a pyramid once, in completion order: the pass-1 levels
// level by level, then each finished work tile's subtree; within a subtree
// level by level, row by row, column by column. Used by one thread.
class TileStream {
 public:
  explicit TileStream(TileStatusSet& tile_status_set);

  // The next finished tile, blocking until it exists; false after the last
  // tile. Throws vw::Aborted when the set is abandoned or the waiter's abort
  // is requested while it waits; the stream then stays where it was, so a
  // later call waits for the same tile again.
  bool wait_for_next_tile(TileIndex& tile,
                          vw::ProgressCallback const& waiter = vw::ProgressCallback::dummy_instance());
  // The tile at the stream's position.
  TileIndex current_tile() const;

 private:
  TileStatusSet& m_tile_status_set;
  int m_subtree_index = 0;
  int m_level = 0;
  int m_x = 0;
  int m_y = 0;
  bool m_first_time = true;
};
