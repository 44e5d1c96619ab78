/*
 * Checks Stopwatch and StopwatchSet. Nested starts of one watch time a single span, and a stop
 * with no start left is ignored. A set hands out one shared watch per name and reports on all of
 * them, stopping and restarting a watch freezes its time in between, and threads timing one global
 * watch through ScopedWatch count every event.
 */
#include <vw/Core/Stopwatch.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Stopwatch, NestedStartsAreCountedOnce) {
  vw::Stopwatch outer("outer"), nested("nested");
  outer.start();
  nested.start();
  nested.start();
  // Each start raises the running count.
  EXPECT_EQ(nested.running_count(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  nested.stop();
  // One stop still leaves a start open, so the watch keeps running.
  EXPECT_TRUE(nested.is_running());
  nested.stop();
  nested.stop();  // unmatched: ignored
  outer.stop();
  EXPECT_EQ(nested.running_count(), 0);
  // Two events, one per start. The third stop had no start to match.
  EXPECT_EQ(nested.num_events(), 2u);
  // The nested span lies within the outer one, so counting it twice would
  // make it the larger.
  EXPECT_GT(nested.elapsed_microseconds(), 0u);
  EXPECT_LE(nested.elapsed_microseconds(), outer.elapsed_microseconds());
  const auto frozen = nested.elapsed_microseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Time no longer grows once the watch is stopped.
  EXPECT_EQ(nested.elapsed_microseconds(), frozen);
}

TEST(Stopwatch, SetHandsOutOneWatchPerNameAndReportsThem) {
  vw::StopwatchSet set;
  auto blend = set.get("VelmoraStitcher::blend_pass2");
  // Asking for the same name again returns the same shared watch.
  EXPECT_EQ(set.get("VelmoraStitcher::blend_pass2"), blend);
  {
    // ScopedWatch starts the watch when it is built. Its stop ends the span before the scope
    // closes.
    vw::ScopedWatch watch(set.get("VelmoraStitcher::align"));
    EXPECT_TRUE(set.get("VelmoraStitcher::align")->is_running());
    watch.stop();
    EXPECT_FALSE(set.get("VelmoraStitcher::align")->is_running());
  }
  blend->start();
  const auto snapshot = set.get_snapshot();
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0]->name(), "VelmoraStitcher::align");
  // The snapshot holds only the names asked for, sorted by name.
  EXPECT_EQ(snapshot[1]->name(), "VelmoraStitcher::blend_pass2");

  const std::string report = set.report();
  EXPECT_NE(report.find("  VelmoraStitcher::align: "), std::string::npos) << report;
  // align's single start shows up in the report as " 1 starts".
  EXPECT_NE(report.find(" 1 starts"), std::string::npos) << report;
  EXPECT_NE(report.find("VelmoraStitcher::blend_pass2: "), std::string::npos) << report;
  EXPECT_NE(report.find("(running)"), std::string::npos) << report;

  set.reset_all();
  EXPECT_EQ(blend->num_events(), 0u);
  // reset_all clears the counts but does not stop a running watch.
  EXPECT_TRUE(blend->is_running());
}

TEST(Stopwatch, PausingStopsAndRestartsTheRunningOnes) {
  // What a paused job does: stop each running watch once, later start it once.
  vw::StopwatchSet set;
  // Creates the watch without starting it, so the pause must skip it.
  set.get("idle");
  set.get("job")->start();
  set.get("job/step")->start();
  std::vector<std::shared_ptr<vw::Stopwatch>> paused;
  for (const auto& watch : set.get_snapshot())
    if (watch->running_count() > 0) {
      watch->stop();
      paused.push_back(watch);
    }
  ASSERT_EQ(paused.size(), 2u);
  const auto during_pause = set.get("job")->elapsed_microseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Time stays frozen while the watch is paused.
  EXPECT_EQ(set.get("job")->elapsed_microseconds(), during_pause);
  for (const auto& watch : paused) watch->start();
  EXPECT_TRUE(set.get("job")->is_running());
  EXPECT_TRUE(set.get("job/step")->is_running());
  EXPECT_FALSE(set.get("idle")->is_running());
}

TEST(Stopwatch, EveryWorkerTimingTheSameBlockStep) {
  constexpr int kThreads = 8, kBlocks = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      // Each iteration builds and destroys a ScopedWatch on the global set, giving one event each,
      // 4000 in all.
      for (int i = 0; i < kBlocks; ++i) vw::ScopedWatch watch("Stopwatch test block");
    });
  for (auto& thread : threads) thread.join();
  auto watch = vw::global_stopwatch_set().get("Stopwatch test block");
  EXPECT_EQ(watch->num_events(), std::uint64_t(kThreads * kBlocks));
  EXPECT_FALSE(watch->is_running());
}

}  // namespace
