// Pass-2 tile scheduling: band-ordered work queue, viewer priorities taken
// newest first with lazy discarding of stale entries, completion-ordered
// subtrees with one condition for all waiters, the abandoned state, and
// waits that their own waiter can end.
#include "velmora-common/TileStatusSet.h"

#include <algorithm>
#include <string>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>

#include "common/AbortHandler.h"
#include "libupload/Utils.h"
#include "velmora-common/CancellableWait.h"

namespace {

std::ostream& log() { return vw::vw_out(vw::DebugMessage, "console"); }

std::string tile_text(TileIndex const& tile) {
  return velmora::string_printf("tile(x=%d,y=%d,l=%d)", tile.x, tile.y, tile.level);
}

// Rows of work tiles per band: pass 2 sweeps the panorama top to bottom in
// bands, column by column within a band.
constexpr int band_height = 8;

}  // namespace

int TileStatusSet::clamped_work_level(int nlevels, int pass2_levels) {
  return std::clamp(nlevels - 1 - pass2_levels, 0, std::max(nlevels - 1, 0));
}

TileStatusSet::TileStatusSet(QuadTreeInfo const& quadtree_info, int pass2_levels)
    : m_quadtree_info(quadtree_info),
      m_work_level(clamped_work_level(quadtree_info.m_nlevels, pass2_levels)),
      m_num_work_tiles(0) {
  VELMORA_ASSERT(m_quadtree_info.m_nlevels > 0);
  VELMORA_ASSERT(m_work_level>=0);
  if (m_work_level != m_quadtree_info.m_nlevels - 1 - pass2_levels && pass2_levels > 0)
    log() << "TileStatusSet: a pyramid of " << m_quadtree_info.m_nlevels << " levels has room for "
          << effective_pass2_levels() << " pass-2 levels, not " << pass2_levels << "\n";

  vw::Vector2i const tiles = m_quadtree_info.valid_tiles_at_level(m_work_level);
  int const width = tiles.x(), height = tiles.y();
  log() << velmora::string_printf("TileStatusSet created, m_work_level=%d width=%d height=%d\n",
                                  m_work_level, width, height);

  if (effective_pass2_levels() >= 1) {
    for (int band = 0; band < height; band += band_height)
      for (int i = 0; i < width; ++i)
        for (int j = band; j < std::min(height, band + band_height); ++j) {
          TileIndex const tile(i, j, m_work_level);
          m_work_queue.push_back(tile);
          m_work_status[tile] = QUEUED;
        }
    m_num_work_tiles = width * height;
  }

  m_subtree_vec.reserve(static_cast<std::size_t>(m_num_work_tiles) + 1);
  m_subtree_vec.push_back(Subtree{TileIndex(0, 0, 0), 0, static_cast<std::int16_t>(m_work_level)});
}

TileIndex TileStatusSet::work_tile_of(TileIndex const& tile) const {
  // Floor halving: a tile left of or above the pyramid never lands on a real
  // work tile (it is not scheduled, so it counts as available).
  TileIndex work = tile;
  while (work.level > m_work_level) work = TileIndex(work.x >> 1, work.y >> 1, work.level - 1);
  return work;
}

bool TileStatusSet::find_containing_work_tile(TileIndex const& tile, TileIndex& work_tile) const {
  if (tile.level < m_work_level) return false;
  work_tile = work_tile_of(tile);
  return true;
}

bool TileStatusSet::request_tile(TileIndex const& tile) {
  if (tile.level <= m_work_level) return true;  // blend pass 1 wrote it
  TileIndex const work = work_tile_of(tile);
  // Re-entered when the viewer's request holds the queue mutex already.
  std::lock_guard<std::recursive_mutex> queue_lock(m_queue_mutex);
  std::lock_guard<std::mutex> status_lock(m_status_mutex);
  auto const found = m_work_status.find(work);
  if (found == m_work_status.end() || found->second == DONE) return true;
  if (found->second == QUEUED && !m_abandoned) m_priority_queue.push_back(work);
  return false;
}

bool TileStatusSet::request_children(TileIndex const& tile) {
  TileIndex children[4];
  tile.get_children(children);
  bool all = true;
  for (TileIndex const& child : children) all = request_tile(child) && all;  // ask for all four
  return all;
}

int TileStatusSet::request_and_prioritize_children(std::vector<TileIndex> const& tiles,
                                                   bool& all_ready) {
  std::lock_guard<std::recursive_mutex> queue_lock(m_queue_mutex);
  m_priority_queue.clear();
  all_ready = true;
  int result = -1;
  // From the end, since work is taken from the back of the priority queue:
  // tiles[0]'s work ends up last in the queue and is handed out first.
  for (int k = static_cast<int>(tiles.size()) - 1; k >= 0; --k) {
    if (request_children(tiles[static_cast<std::size_t>(k)]))
      result = k;
    else
      all_ready = false;
  }
  return result;
}

void TileStatusSet::wait_for_news(std::unique_lock<std::mutex>& status_lock,
                                  vw::ProgressCallback const& waiter) {
  if (!velmora::can_give_up(waiter)) {
    m_subtree_done.wait(status_lock);
    return;
  }
  std::size_t const seen = m_subtree_vec.size();
  for (;;) {
    // The callback is the waiter's own code: asked with no lock held.
    status_lock.unlock();
    bool const cancelled = waiter.abort_requested();
    status_lock.lock();
    if (cancelled) {
      log() << "    TileStatusSet: a waiter gave up on its own cancel\n";
      throw vw::Aborted();
    }
    // Tested again under the lock right before sleeping, so news that came
    // while it was free is never slept through.
    if (m_subtree_vec.size() != seen || m_abandoned) return;
    m_subtree_done.wait_for(status_lock, velmora::cancel_poll_interval);
    if (m_subtree_vec.size() != seen || m_abandoned) return;
  }
}

void TileStatusSet::wait_for_tile(TileIndex const& tile, vw::ProgressCallback const& waiter) {
  if (tile.level <= m_work_level) {
    log() << "  wait_for_tile: " << tile_text(tile) << " done in pass1\n";
    return;
  }
  TileIndex const work = work_tile_of(tile);
  std::unique_lock<std::mutex> status_lock(m_status_mutex);
  auto const found = m_work_status.find(work);
  if (found == m_work_status.end()) return;  // never produced: counts as available
  if (found->second == DONE) {
    log() << "  wait_for_tile: " << tile_text(work) << " already done\n";
    return;
  }
  log() << "  wait_for_tile: " << tile_text(work) << " waiting\n";
  // Several subtrees may finish between two wake-ups: test this work tile's
  // own status, not the newest subtree.
  while (found->second != DONE) {
    if (m_abandoned) {
      log() << "    wait_for_tile: " << tile_text(work) << " abandoned\n";
      throw vw::Aborted();
    }
    wait_for_news(status_lock, waiter);
    log() << "    wait_for_tile: got new tile, index=" << m_subtree_vec.size() - 1 << " "
          << tile_text(m_subtree_vec.back().tile) << "\n";
  }
  log() << "    wait_for_tile: done\n";
}

bool TileStatusSet::get_work_subtree(TileIndex& tile) {
  std::lock_guard<std::recursive_mutex> queue_lock(m_queue_mutex);
  std::lock_guard<std::mutex> status_lock(m_status_mutex);
  if (m_abandoned) return false;
  for (;;) {
    TileIndex candidate;
    bool high_priority;
    if (!m_priority_queue.empty()) {
      candidate = m_priority_queue.back();
      m_priority_queue.pop_back();
      high_priority = true;
    } else if (!m_work_queue.empty()) {
      candidate = m_work_queue.front();
      m_work_queue.pop_front();
      high_priority = false;
    } else {
      return false;
    }
    BlendStatus& status = m_work_status[candidate];
    if (status != QUEUED) continue;  // handed out already through the other queue or a duplicate
    status = PENDING;
    log() << "get_work_subtree returning " << candidate.name()
          << (high_priority ? " (high priority)" : " (low priority)") << "\n";
    tile = candidate;
    return true;
  }
}

void TileStatusSet::mark_subtree_done(TileIndex const& tile) {
  {
    std::lock_guard<std::mutex> status_lock(m_status_mutex);
    VELMORA_ASSERT(tile.level == m_work_level);
    VELMORA_ASSERT(m_work_status[tile] == TileStatusSet::PENDING);
    m_work_status[tile] = DONE;
    log() << "  mark_subtree done: " << tile_text(tile) << "\n";
    m_subtree_vec.push_back(Subtree{tile, static_cast<std::int16_t>(m_work_level + 1),
                                    static_cast<std::int16_t>(m_quadtree_info.m_nlevels - 1)});
  }
  m_subtree_done.notify_all();
}

TileStatusSet::Subtree TileStatusSet::subtree(int subtree_index) {
  std::lock_guard<std::mutex> status_lock(m_status_mutex);
  VELMORA_ASSERT(subtree_index >= 0);
  VELMORA_ASSERT(subtree_index < int(m_subtree_vec.size()));
  return m_subtree_vec[static_cast<std::size_t>(subtree_index)];
}

void TileStatusSet::wait_for_subtree_by_index(int subtree_index, Subtree& subtree,
                                              vw::ProgressCallback const& waiter) {
  log() << "  wait_for_subtree_by_index: index=" << subtree_index << "\n";
  VELMORA_ASSERT(subtree_index < num_total_subtrees());
  VELMORA_ASSERT(subtree_index >= 0);
  std::unique_lock<std::mutex> status_lock(m_status_mutex);
  while (subtree_index >= int(m_subtree_vec.size())) {
    if (m_abandoned) {
      log() << "  wait_for_subtree_by_index: index=" << subtree_index << " abandoned\n";
      throw vw::Aborted();
    }
    log() << "  wait_for_subtree_by_index: got new tile, index=" << subtree_index
          << " size=" << m_subtree_vec.size() << " got " << tile_text(m_subtree_vec.back().tile)
          << "\n";
    wait_for_news(status_lock, waiter);
  }
  subtree = m_subtree_vec[static_cast<std::size_t>(subtree_index)];
  log() << "  wait_for_subtree_by_index: returning index=" << subtree_index << " "
        << tile_text(subtree.tile) << "\n";
}

void TileStatusSet::abandon() {
  {
    std::lock_guard<std::mutex> status_lock(m_status_mutex);
    if (m_abandoned) return;
    m_abandoned = true;
    log() << "TileStatusSet abandoned with " << m_subtree_vec.size() - 1 << " of "
          << m_num_work_tiles << " work tiles done\n";
  }
  m_subtree_done.notify_all();
}

bool TileStatusSet::is_abandoned() const {
  std::lock_guard<std::mutex> status_lock(m_status_mutex);
  return m_abandoned;
}

// ---------------------------------------------------------------------------
// TileStream

TileStream::TileStream(TileStatusSet& tile_status_set) : m_tile_status_set(tile_status_set) {
  log() << "  TileStream constructor\n";
}

bool TileStream::wait_for_next_tile(TileIndex& tile, vw::ProgressCallback const& waiter) {
  log() << "  wait_for_next_tile: starting with first_time=" << (m_first_time ? 1 : 0) << "\n";
  // The next position is worked out aside and kept only once its tile
  // exists: a wait that throws leaves the stream where it was.
  TileStatusSet::Subtree current;
  int subtree_index = m_subtree_index, level = m_level, x = m_x, y = m_y;
  if (m_first_time) {
    VELMORA_ASSERT(m_subtree_index==0);
    m_tile_status_set.wait_for_subtree_by_index(0, current, waiter);
  } else {
    current = m_tile_status_set.subtree(subtree_index);
    int const d = level - current.tile.level;
    int const span = 1 << d;
    int const x0 = current.tile.x << d, y0 = current.tile.y << d;
    vw::Vector2i const valid = m_tile_status_set.quadtree_info().valid_tiles_at_level(level);
    if (++x >= span || x0 + x >= valid.x()) {
      x = 0;
      ++y;
    }
    if (y >= span || y0 + y >= valid.y()) {
      y = 0;
      ++level;
    }
    if (level > current.last_level) {
      if (++subtree_index >= m_tile_status_set.num_total_subtrees()) {
        m_subtree_index = subtree_index;
        m_level = level;
        m_x = x;
        m_y = y;
        log() << "  wait_for_next_tile: returning false\n";
        return false;
      }
      m_tile_status_set.wait_for_subtree_by_index(subtree_index, current, waiter);
      level = current.first_level;
    }
  }
  m_first_time = false;
  m_subtree_index = subtree_index;
  m_level = level;
  m_x = x;
  m_y = y;
  int const d = m_level - current.tile.level;
  tile = TileIndex((current.tile.x << d) + m_x, (current.tile.y << d) + m_y, m_level);
  log() << "  wait_for_next_tile: returning " << tile_text(tile)
        << velmora::string_printf("\nsubtree_index=%d level=%d y=%d x=%d\n", m_subtree_index,
                                  m_level, m_y, m_x);
  return true;
}

TileIndex TileStream::current_tile() const {
  TileStatusSet::Subtree const current = m_tile_status_set.subtree(m_subtree_index);
  int const d = m_level - current.tile.level;
  return TileIndex((current.tile.x << d) + m_x, (current.tile.y << d) + m_y, m_level);
}
