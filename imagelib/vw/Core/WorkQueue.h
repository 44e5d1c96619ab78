// A pool of worker threads running tasks in the order they were added.
//
//   vw::FifoWorkQueue queue(n);
//   auto task = std::make_shared<MyTask>(...);
//   queue.add_task(task);   // may start at once
//   task->join();           // rethrows what the task threw
//
// Tasks start in FIFO order, at most n at a time. The queue keeps a reference
// to every task until it has run. Destroying the queue waits until every task
// added has run (queued ones included), then ends the threads.
#pragma once

#include <vw/Core/Thread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vw {

class FifoWorkQueue {
public:
  // num_threads must be at least 1 (vw::ArgumentErr otherwise).
  explicit FifoWorkQueue(int num_threads = default_num_threads());
  FifoWorkQueue(const FifoWorkQueue&) = delete;
  FifoWorkQueue& operator=(const FifoWorkQueue&) = delete;
  ~FifoWorkQueue();

  // A null task is an error (vw::ArgumentErr).
  void add_task(std::shared_ptr<Task> task);

  // Waits until every task added so far has run (exceptions stay with the tasks).
  void join_all();

  int num_threads() const { return int(m_threads.size()); }
  // Tasks added and not yet completed (queued or running).
  int unfinished_tasks() const;

private:
  void worker_loop();

  mutable std::mutex m_mutex;
  std::condition_variable m_work_available;
  std::condition_variable m_all_done;
  std::deque<std::shared_ptr<Task>> m_queue;
  int m_running = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace vw
