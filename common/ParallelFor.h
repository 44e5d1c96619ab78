// Runs an indexed loop on several threads: body(i) once for every i in
// [0, n), at most `threads` at a time (each thread takes the next index),
// and returns when every index is done. With threads <= 1, or a single
// index, the loop runs in order on the calling thread.
//
// An exception leaving body(i) stops no other index; when the loop is done,
// the one of the lowest index is thrown again, so the caller sees the same
// error whatever the number of threads.
//
// parallel_for starts its threads for the one loop. A fit that runs a short
// loop per evaluation of its objective, thousands of times, keeps a
// WorkerPool instead: its threads wait between loops.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

namespace internal {
struct IndexLoop;
}

void parallel_for(std::size_t n, int threads, std::function<void(std::size_t)> const& body);

// Threads kept for many loops, each with parallel_for's rules: run(n, body)
// is parallel_for(n, threads, body) without starting threads. A thread done
// with a loop watches for the next one for a few tens of microseconds before
// it sleeps, so the loops of a fit's evaluations, a fraction of a millisecond
// apart, find it awake. One loop at a time, started from one thread.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(WorkerPool const&) = delete;
  WorkerPool& operator=(WorkerPool const&) = delete;

  void run(std::size_t n, std::function<void(std::size_t)> const& body);

 private:
  void work();

  std::vector<std::thread> m_threads;  // the caller is the pool's last thread
  std::mutex m_mutex;
  std::condition_variable m_start, m_finished;
  // The running loop, null once its last index is taken: a thread that wakes
  // late, its turn lost on a busy machine, keeps no one waiting.
  internal::IndexLoop* m_loop = nullptr;
  std::atomic<std::uint64_t> m_loops_started{0};
  std::size_t m_threads_inside = 0;  // in the running loop's indices
  bool m_stopping = false;
};

}  // namespace velmora
