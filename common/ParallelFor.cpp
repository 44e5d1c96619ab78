// An indexed loop on several threads; see ParallelFor.h.
#include "common/ParallelFor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

namespace velmora {

namespace internal {

// One loop: its indices, taken in turn by every thread that joins it, and the
// error of each index.
struct IndexLoop {
  IndexLoop(std::size_t count, std::function<void(std::size_t)> const& loop_body)
      : n(count), body(loop_body), errors(count) {}

  void take_indices() {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        body(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  }

  void rethrow_first_error() const {
    for (std::exception_ptr const& e : errors)
      if (e) std::rethrow_exception(e);
  }

  std::size_t const n;
  std::function<void(std::size_t)> const& body;
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors;
};

}  // namespace internal

void parallel_for(std::size_t n, int threads, std::function<void(std::size_t)> const& body) {
  internal::IndexLoop loop(n, body);
  const std::size_t count = std::min<std::size_t>(n, std::size_t(std::max(threads, 1)));
  if (count <= 1) {
    loop.take_indices();
  } else {
    std::vector<std::thread> pool;
    pool.reserve(count - 1);
    for (std::size_t t = 1; t < count; ++t) pool.emplace_back([&loop] { loop.take_indices(); });
    loop.take_indices();
    for (std::thread& t : pool) t.join();
  }
  loop.rethrow_first_error();
}

WorkerPool::WorkerPool(int threads) {
  for (int t = 1; t < threads; ++t) m_threads.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_start.notify_all();
  for (std::thread& t : m_threads) t.join();
}

void WorkerPool::run(std::size_t n, std::function<void(std::size_t)> const& body) {
  internal::IndexLoop loop(n, body);
  if (m_threads.empty() || n <= 1) {
    loop.take_indices();
  } else {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_loop = &loop;
      ++m_loops_started;
    }
    m_start.notify_all();
    loop.take_indices();
    // Every index is taken: no thread joins any more, and the loop lives on
    // this stack until those inside have finished theirs.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_loop = nullptr;
    m_finished.wait(lock, [this] { return m_threads_inside == 0; });
  }
  loop.rethrow_first_error();
}

void WorkerPool::work() {
  std::uint64_t seen = 0;
  for (;;) {
    internal::IndexLoop* loop = nullptr;
    // Watch for the next loop a little before sleeping.
    const auto watch_until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (m_loops_started.load() == seen && std::chrono::steady_clock::now() < watch_until) {
    }
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_start.wait(lock, [&] { return m_stopping || m_loops_started.load() != seen; });
      if (m_stopping) return;
      seen = m_loops_started.load();
      loop = m_loop;
      if (!loop) continue;  // woke after the loop's end
      ++m_threads_inside;
    }
    loop->take_indices();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_threads_inside == 0) m_finished.notify_one();
  }
}

}  // namespace velmora
