/*
 * Checks FifoWorkQueue. Tasks start in the order they were added, with no more running than there
 * are threads, and a single worker runs them strictly in order. Destroying the queue waits for
 * every added task. A failing task keeps its error for whoever joins it while the other tasks
 * still run. Zero threads and null tasks are refused. GatedTasks makes tasks that log their id
 * when they start and then block, under one mutex and condition variable, until the test releases
 * them, so the test decides when each worker becomes free.
 */
#include <vw/Core/Exception.h>
#include <vw/Core/WorkQueue.h>

#include <gtest/gtest.h>

#include "FunctionTask.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace {

using vw_test::FunctionTask;

// Tasks that record their start and then wait until the test releases them.
class GatedTasks {
public:
  std::shared_ptr<vw::Task> make(int id) {
    return std::make_shared<FunctionTask>([this, id] {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_started.push_back(id);
      // Wakes any started() waiting for this entry.
      m_changed.notify_all();
      // release_up_to(k) sets m_released to k + 1, which frees ids 0..k: release_up_to(2) frees 0,
      // 1 and 2.
      m_changed.wait(lock, [&] { return m_released > id; });
    });
  }
  // Waits until n tasks have started and returns the ids in start order.
  std::vector<int> started(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_started.size() >= n; });
    // Returns a copy, so the caller can sort it without changing the log.
    return m_started;
  }
  void release_up_to(int id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = id + 1;
    m_changed.notify_all();
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<int> m_started;
  int m_released = 0;
};

TEST(FifoWorkQueue, TasksStartInTheOrderAdded) {
  GatedTasks gate;
  constexpr int kTasks = 9;
  std::vector<std::shared_ptr<vw::Task>> tasks;
  vw::FifoWorkQueue queue(3);
  EXPECT_EQ(queue.num_threads(), 3);
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(gate.make(i));
    queue.add_task(tasks.back());
  }
  // Three run at once; each finished task lets exactly the next one start.
  auto started = gate.started(3);
  // The first three may start in any order.
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  // Freeing task `finished` lets exactly one more start, and FIFO order makes it id finished + 3:
  // freeing 0 must start 3.
  for (int finished = 0; finished + 3 < kTasks; ++finished) {
    gate.release_up_to(finished);
    tasks[std::size_t(finished)]->join();
    started = gate.started(std::size_t(finished) + 4);
    EXPECT_EQ(started.back(), finished + 3);
  }
  gate.release_up_to(kTasks - 1);
  for (auto& task : tasks) task->join();
  // A joined task is complete, but its worker may not have counted it yet.
  queue.join_all();
  EXPECT_EQ(queue.unfinished_tasks(), 0);
}

TEST(FifoWorkQueue, SingleWorkerRunsTasksOneByOneInOrder) {
  std::vector<int> order;  // only the one worker writes it
  std::vector<std::shared_ptr<vw::Task>> tasks;
  {
    vw::FifoWorkQueue queue(1);
    for (int i = 0; i < 20; ++i) {
      tasks.push_back(std::make_shared<FunctionTask>([&order, i] { order.push_back(i); }));
      queue.add_task(tasks.back());
    }
    queue.join_all();
    EXPECT_EQ(order.size(), 20u);
  }
  // Checked after the queue is destroyed, when its worker no longer writes `order`.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[std::size_t(i)], i);
}

TEST(FifoWorkQueue, DestructionWaitsForEveryTaskAdded) {
  std::atomic<int> ran{0};
  std::vector<std::shared_ptr<vw::Task>> tasks;
  {
    vw::FifoWorkQueue queue(2);
    for (int i = 0; i < 50; ++i) {
      tasks.push_back(std::make_shared<FunctionTask>([&ran] {
        std::this_thread::yield();
        ++ran;
      }));
      queue.add_task(tasks.back());
    }
  }
  // Leaving the scope blocked until all 50 tasks had run.
  EXPECT_EQ(ran.load(), 50);
  for (auto& task : tasks) EXPECT_TRUE(task->completed());
}

TEST(FifoWorkQueue, AFailingTaskLeavesItsErrorForTheJoinerAndTheQueueRunning) {
  vw::FifoWorkQueue queue(2);
  auto failing = std::make_shared<FunctionTask>(
      [] { vw_throw(vw::ArgumentErr, "bad tile"); });
  std::atomic<int> ran{0};
  std::vector<std::shared_ptr<vw::Task>> others;
  // The failing task is added first, ahead of the 10 that must still run.
  queue.add_task(failing);
  for (int i = 0; i < 10; ++i) {
    others.push_back(std::make_shared<FunctionTask>([&ran] { ++ran; }));
    queue.add_task(others.back());
  }
  try {
    failing->join();
    FAIL() << "the task's error was lost";
  } catch (const vw::ArgumentErr& e) {
    EXPECT_STREQ(e.what(), "bad tile");
  }
  // The error stays with its own task. The others join without throwing.
  for (auto& task : others) EXPECT_NO_THROW(task->join());
  EXPECT_EQ(ran.load(), 10);
}

TEST(FifoWorkQueue, RefusesNoThreadsAndNullTasks) {
  EXPECT_THROW(vw::FifoWorkQueue(0), vw::ArgumentErr);
  vw::FifoWorkQueue queue(1);
  // A queue needs at least one thread, and a null task is refused.
  EXPECT_THROW(queue.add_task(nullptr), vw::ArgumentErr);
}

}  // namespace
