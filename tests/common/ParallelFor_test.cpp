// The indexed loop on several threads, and the pool that keeps its threads
// for many loops: every index once, errors thrown again in index order
// whatever the thread count.
#include "common/ParallelFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

TEST(ParallelFor, RunsEveryIndexOnceForAnyThreadCount) {
  // Zero threads, or far more threads than indices, such as 100 threads for 1 index, must still
  // run each index exactly once, and n of 0 must run nothing.
  for (int threads : {0, 1, 3, 8, 100}) {
    for (std::size_t n : {0u, 1u, 7u, 200u}) {
      // Atomic counters let threads bump their own slots without a data race, and a double run
      // would show as 2.
      std::vector<std::atomic<int>> runs(n);
      velmora::parallel_for(n, threads, [&](std::size_t i) { ++runs[i]; });
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " threads, index " << i;
    }
  }
}

TEST(ParallelFor, OneThreadRunsInOrderOnTheCaller) {
  std::vector<std::size_t> order;
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  // With one thread the caller runs the indices in order, so the unguarded vector and flag need no
  // locking.
  velmora::parallel_for(5, 1, [&](std::size_t i) {
    order.push_back(i);
    elsewhere |= std::this_thread::get_id() != caller;
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(elsewhere);
}

TEST(ParallelFor, TheLowestFailingIndexIsThrownAfterEveryIndexRan) {
  for (int threads : {1, 4}) {
    std::atomic<int> ran{0};
    try {
      // Indices 31 and 17 both fail. The error from 17 must win even if 31 fails first in time,
      // and a failure must not stop the other indices from running.
      velmora::parallel_for(50, threads, [&](std::size_t i) {
        ++ran;
        if (i == 31 || i == 17) throw std::runtime_error("index " + std::to_string(i));
      });
      ADD_FAILURE() << "nothing thrown with " << threads << " threads";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "index 17") << threads << " threads";
    }
    EXPECT_EQ(ran.load(), 50) << threads << " threads";
  }
}

TEST(WorkerPool, RunsEveryIndexOfEveryLoopOnce) {
  for (int threads : {0, 1, 3, 8}) {
    // One pool serves all 300 loops, so the lengths 0 to 12 test reuse of the same threads,
    // including empty loops and loops shorter than the thread count.
    velmora::WorkerPool pool(threads);
    // Many short loops back to back, as a fit's evaluations give them, with
    // lengths below and above the thread count.
    for (int loop = 0; loop < 300; ++loop) {
      const std::size_t n = std::size_t(loop % 13);
      std::vector<std::atomic<int>> runs(n);
      pool.run(n, [&](std::size_t i) { ++runs[i]; });
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(runs[i].load(), 1) << threads << " threads, loop " << loop << ", index " << i;
    }
  }
}

TEST(WorkerPool, OneThreadRunsInOrderOnTheCaller) {
  velmora::WorkerPool pool(1);
  std::vector<std::size_t> order;
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  // A one-thread pool behaves like the plain loop: the caller runs the indices itself, in order.
  pool.run(4, [&](std::size_t i) {
    order.push_back(i);
    elsewhere |= std::this_thread::get_id() != caller;
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_FALSE(elsewhere);
}

TEST(WorkerPool, TheLowestFailingIndexIsThrownAndThePoolGoesOn) {
  velmora::WorkerPool pool(4);
  std::atomic<int> ran{0};
  try {
    // The same lowest-index rule as the plain loop, and afterwards the failure must leave the pool
    // usable.
    pool.run(50, [&](std::size_t i) {
      ++ran;
      if (i == 31 || i == 17) throw std::runtime_error("index " + std::to_string(i));
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "index 17");
  }
  EXPECT_EQ(ran.load(), 50);
  std::atomic<int> after{0};
  // Every one of the 20 indices in the next loop must still run.
  pool.run(20, [&](std::size_t) { ++after; });
  EXPECT_EQ(after.load(), 20);
}
