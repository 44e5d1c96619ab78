// LRU cache: one core mutex guards the recency list, the held values and the
// total; generation runs outside it under a per-line mutex.
#include <vw/Core/Cache.h>

#include <vw/Core/Exception.h>

#include <vector>

namespace vw {
namespace internal {

struct CacheCore {
  using LruList = std::list<CacheLineBase*>;  // most recently used first

  std::mutex mutex;
  LruList lru;
  std::size_t total = 0;
  std::size_t max_size = 0;

  // Under mutex. Moves the line's value out (the caller frees it unlocked).
  std::shared_ptr<void> drop(CacheLineBase& line) {
    if (!line.m_held) return nullptr;
    line.m_held = false;
    lru.erase(line.m_lru_position);
    total -= line.m_size;
    return std::move(line.m_value);
  }

  // Under mutex: evict from the least recent end while over the maximum,
  // sparing keep (the value just generated) if given.
  void evict(CacheLineBase* keep, std::vector<std::shared_ptr<void>>& evicted) {
    auto it = lru.end();
    while (total > max_size && it != lru.begin()) {
      --it;
      CacheLineBase* line = *it;
      if (line == keep) continue;
      auto next = it;
      ++next;
      evicted.push_back(drop(*line));
      it = next;
    }
  }
};

CacheLineBase::CacheLineBase(std::shared_ptr<CacheCore> core, std::size_t size)
    : m_core(std::move(core)), m_size(size) {}

CacheLineBase::~CacheLineBase() { invalidate(); }

std::shared_ptr<void> CacheLineBase::value() {
  CacheCore& core = *m_core;
  {
    std::lock_guard<std::mutex> lock(core.mutex);
    if (m_held) {
      core.lru.splice(core.lru.begin(), core.lru, m_lru_position);
      return m_value;
    }
  }
  std::lock_guard<std::mutex> generating(m_generation_mutex);
  {
    // Another requester may have generated it while this one waited.
    std::lock_guard<std::mutex> lock(core.mutex);
    if (m_held) {
      core.lru.splice(core.lru.begin(), core.lru, m_lru_position);
      return m_value;
    }
  }
  std::shared_ptr<void> generated = generate();
  std::vector<std::shared_ptr<void>> evicted;  // freed after the lock is released
  {
    std::lock_guard<std::mutex> lock(core.mutex);
    m_value = generated;
    m_held = true;
    core.lru.push_front(this);
    m_lru_position = core.lru.begin();
    core.total += m_size;
    core.evict(this, evicted);
  }
  return generated;
}

bool CacheLineBase::valid() const {
  std::lock_guard<std::mutex> lock(m_core->mutex);
  return m_held;
}

void CacheLineBase::deprioritize() {
  CacheCore& core = *m_core;
  std::lock_guard<std::mutex> lock(core.mutex);
  if (m_held) core.lru.splice(core.lru.end(), core.lru, m_lru_position);
}

void CacheLineBase::invalidate() {
  std::shared_ptr<void> dropped;
  std::lock_guard<std::mutex> lock(m_core->mutex);
  dropped = m_core->drop(*this);
}

void throw_invalid_cache_handle() { vw_throw(NullPtrErr, "Invalid cache handle!"); }

}  // namespace internal

Cache::Cache(std::size_t max_size) : m_core(std::make_shared<internal::CacheCore>()) {
  m_core->max_size = max_size;
}

Cache::~Cache() { resize(0); }

void Cache::resize(std::size_t max_size) {
  std::vector<std::shared_ptr<void>> evicted;
  std::lock_guard<std::mutex> lock(m_core->mutex);
  m_core->max_size = max_size;
  if (max_size == 0) {
    while (!m_core->lru.empty()) evicted.push_back(m_core->drop(*m_core->lru.back()));
  } else {
    m_core->evict(nullptr, evicted);
  }
}

std::size_t Cache::max_size() const {
  std::lock_guard<std::mutex> lock(m_core->mutex);
  return m_core->max_size;
}

std::size_t Cache::size() const {
  std::lock_guard<std::mutex> lock(m_core->mutex);
  return m_core->total;
}

Cache& vw_system_cache() {
  // Never destroyed: values may be released by threads still running at exit.
  static Cache* cache = new Cache(std::size_t(512) << 20);
  return *cache;
}

}  // namespace vw
