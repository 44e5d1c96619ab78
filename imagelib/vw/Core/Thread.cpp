// Task completion (flag, mutex, condition) and the default worker count.
#include <vw/Core/Thread.h>

#include <atomic>
#include <thread>

namespace vw {

void Task::run() {
  std::exception_ptr thrown;
  try {
    (*this)();
  } catch (...) {
    // The exception is captured outside the lock, so the task's own code never runs while m_mutex
    // is held.
    thrown = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_exception = thrown;
    // Setting both under one lock means a waiter that sees m_completed also sees the exception.
    m_completed = true;
  }
  m_completed_condition.notify_all();
}

void Task::wait() const {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate also covers a task that completed before wait() was called, and spurious
  // wakeups.
  m_completed_condition.wait(lock, [this] { return m_completed; });
}

void Task::join() const {
  wait();
  // The stored exception is not cleared, so every join rethrows it.
  if (std::exception_ptr thrown = exception()) std::rethrow_exception(thrown);
}

bool Task::completed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_completed;
}

std::exception_ptr Task::exception() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_exception;
}

namespace {
std::atomic<int> g_default_num_threads{0};
}

int default_num_threads() {
  const int set = g_default_num_threads.load();
  if (set > 0) return set;
  const unsigned processors = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when unknown; 1 is used then.
  return processors > 0 ? int(processors) : 1;
}

// Storing 0 makes default_num_threads() fall back to the processor count.
void set_default_num_threads(int n) { g_default_num_threads.store(n > 0 ? n : 0); }

}  // namespace vw
