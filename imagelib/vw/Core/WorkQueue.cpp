// FIFO work queue: one mutex guards the queue; workers sleep on a condition.
#include <vw/Core/WorkQueue.h>

#include <vw/Core/Exception.h>

namespace vw {

FifoWorkQueue::FifoWorkQueue(int num_threads) {
  if (num_threads < 1)
    vw_throw(ArgumentErr, "FifoWorkQueue: needs at least one worker thread, got " << num_threads);
  m_threads.reserve(std::size_t(num_threads));
  for (int i = 0; i < num_threads; ++i) m_threads.emplace_back([this] { worker_loop(); });
}

FifoWorkQueue::~FifoWorkQueue() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_work_available.notify_all();
  for (auto& thread : m_threads) thread.join();
}

void FifoWorkQueue::add_task(std::shared_ptr<Task> task) {
  if (!task) vw_throw(ArgumentErr, "FifoWorkQueue::add_task: null task");
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(task));
  }
  m_work_available.notify_one();
}

void FifoWorkQueue::join_all() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_all_done.wait(lock, [this] { return m_queue.empty() && m_running == 0; });
}

int FifoWorkQueue::unfinished_tasks() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return int(m_queue.size()) + m_running;
}

void FifoWorkQueue::worker_loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    // Stopping only once the queue is empty: destruction runs what was added.
    m_work_available.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    if (m_queue.empty()) return;
    std::shared_ptr<Task> task = std::move(m_queue.front());
    m_queue.pop_front();
    ++m_running;
    lock.unlock();
    task->run();  // never throws: the task keeps its exception
    task.reset();
    lock.lock();
    --m_running;
    if (m_queue.empty() && m_running == 0) m_all_done.notify_all();
  }
}

}  // namespace vw
