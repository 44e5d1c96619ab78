/*
 * Checks that vw::Task keeps whatever its body throws instead of letting it out of run(), and that
 * each join rethrows it, including aborts and non-std types. It also checks that join waits for a
 * run on another thread and that the default thread count can be set.
 */
#include <vw/Core/Exception.h>
#include <vw/Core/Thread.h>

#include <gtest/gtest.h>

#include "FunctionTask.h"

#include <functional>
#include <thread>

namespace {

using vw_test::FunctionTask;

TEST(Task, WhatLeavesATaskReachesEveryJoiner) {
  FunctionTask failing([] { vw_throw(vw::IOErr, "Failed to read " << "a.jpg"); });
  std::thread worker([&] { failing.run(); });  // run() itself never throws
  worker.join();
  EXPECT_TRUE(failing.completed());
  // wait only blocks until the task is done. Unlike join, it does not rethrow.
  EXPECT_NO_THROW(failing.wait());
  // The stored error is rethrown on every join, not just the first.
  for (int join = 0; join < 2; ++join) {
    try {
      failing.join();
      FAIL() << "nothing rethrown";
    } catch (const vw::IOErr& e) {
      EXPECT_STREQ(e.what(), "Failed to read a.jpg");
    }
  }
  // A cancel and a foreign exception are kept as well.
  FunctionTask cancelled([] { throw vw::Aborted(); });
  cancelled.run();
  EXPECT_THROW(cancelled.join(), vw::Aborted);
  FunctionTask odd([] { throw 42; });
  odd.run();
  EXPECT_THROW(odd.join(), int);

  FunctionTask fine([] {});
  EXPECT_FALSE(fine.completed());
  fine.run();
  EXPECT_NO_THROW(fine.join());
  EXPECT_EQ(fine.exception(), nullptr);
}

TEST(Task, JoinWaitsForTheRunOnAnotherThread) {
  bool done = false;  // written by the worker, read after join: ordered by the task's mutex
  FunctionTask task([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
  });
  std::thread worker([&] { task.run(); });
  task.join();
  EXPECT_TRUE(done);
  worker.join();
}

TEST(Task, DefaultThreadCountIsSettable) {
  EXPECT_GE(vw::default_num_threads(), 1);
  vw::set_default_num_threads(3);
  EXPECT_EQ(vw::default_num_threads(), 3);
  // Setting 0 still leaves at least one thread.
  vw::set_default_num_threads(0);
  EXPECT_GE(vw::default_num_threads(), 1);
}

}  // namespace
