// Units of work for worker threads, and the default worker count.
//
// A Task is run once, on some worker thread, through run(); whoever holds it
// waits for that with join(). An exception leaving the task's operator() is
// caught by run() and kept, so it reaches the joiner instead of ending the
// process.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>

namespace vw {

class Task {
public:
  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  virtual ~Task() = default;

  // The work itself.
  virtual void operator()() = 0;

  // Runs operator() once, keeps what it throws, then marks the task completed
  // and wakes every joiner. Called by the work queue's thread.
  void run();

  // Waits until the task has completed, then rethrows what it threw (again
  // for every join).
  void join() const;
  // Waits until the task has completed; never throws the task's exception.
  void wait() const;
  bool completed() const;
  // What leaving operator() threw; empty when it returned normally or has not
  // completed yet.
  std::exception_ptr exception() const;

private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_completed_condition;
  bool m_completed = false;
  std::exception_ptr m_exception;
};

// The number of worker threads that parallel work uses when its caller does
// not say: what set_default_num_threads set, else the processors this process
// may run on (at least 1).
int default_num_threads();
// n < 1 returns to the processor count.
void set_default_num_threads(int n);

}  // namespace vw
