#include <vw/Core/Exception.h>
#include <vw/Core/ProgressCallback.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ProgressCallback, NestedSubRangesMapOntoTheRoot) {
  vw::ProgressCallback root;
  vw::SubProgressCallback stage(root, 0.2, 0.6);   // a stage of the job
  vw::SubProgressCallback step(stage, 0.5, 1.0);   // the second half of that stage
  struct Case { double reported, stage, root; };
  const Case cases[] = {{0.0, 0.5, 0.4}, {0.5, 0.75, 0.5}, {1.0, 1.0, 0.6}, {1.2, 1.1, 0.64}};
  for (const Case& c : cases) {
    step.report_progress(c.reported);
    EXPECT_DOUBLE_EQ(step.progress(), c.reported);
    EXPECT_DOUBLE_EQ(stage.progress(), c.stage) << c.reported;
    EXPECT_DOUBLE_EQ(root.progress(), c.root) << c.reported;
  }
  // Finishing a sub-range reports its end; it does not finish the job.
  vw::SubProgressCallback last(root, 0.6, 0.9);
  last.report_finished();
  EXPECT_DOUBLE_EQ(root.progress(), 0.9);
}

TEST(ProgressCallback, IncrementsScaleThroughSubRanges) {
  vw::ProgressCallback root;
  root.report_progress(0.35);
  vw::SubProgressCallback pass(root, 0.35, 1.0);
  pass.report_incremental_progress(0.5);
  pass.report_incremental_progress(0.25);
  EXPECT_DOUBLE_EQ(pass.progress(), 0.75);
  EXPECT_NEAR(root.progress(), 0.35 + 0.65 * 0.75, 1e-12);
}

TEST(ProgressCallback, ThreadCallbacksOfEightWorkersSumToTheParent) {
  // As a parallel pass does: a share per work item, a sub-range for the
  // rendering of each item and a final report of 1.
  vw::ProgressCallback root;
  vw::SubProgressCallback pass(root, 0.35, 1.0);
  constexpr int kWorkers = 8, kItemsPerWorker = 13, kItems = kWorkers * kItemsPerWorker;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&pass] {
      for (int item = 0; item < kItemsPerWorker; ++item) {
        vw::ThreadProgressCallback share(pass, 1.0 / kItems);
        vw::SubProgressCallback render(share, 0.0, 0.8);
        for (int i = 1; i <= 10; ++i) render.report_progress(i / 10.0);
        share.report_progress(0.5);   // a step back is not forwarded...
        share.report_progress(0.9);   // ...nor is the part already passed on
        share.report_progress(1.0);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_NEAR(pass.progress(), 1.0, 1e-9);
  EXPECT_NEAR(root.progress(), 1.0, 1e-9);
}

TEST(ProgressCallback, AbortReachesEveryReporterAsAborted) {
  vw::ProgressCallback root;
  vw::SubProgressCallback stage(root, 0.0, 0.5);
  vw::ThreadProgressCallback worker(stage, 0.25);
  EXPECT_NO_THROW(worker.report_progress(0.5));
  EXPECT_NO_THROW(root.abort_if_requested());
  EXPECT_FALSE(root.abort_requested());

  worker.request_abort();  // a failing worker cancels the whole job
  EXPECT_TRUE(root.abort_requested());
  EXPECT_TRUE(stage.abort_requested());
  EXPECT_THROW(root.abort_if_requested(), vw::Aborted);
  EXPECT_THROW(worker.report_progress(0.75), vw::Aborted);
  EXPECT_THROW(stage.report_incremental_progress(0.1), vw::Aborted);
  try {
    stage.abort_if_requested();
    FAIL() << "no abort";
  } catch (const std::runtime_error&) {
    FAIL() << "an abort must not look like a data error";
  } catch (const vw::Aborted& aborted) {
    EXPECT_STREQ(aborted.what(), "");
  }
}

TEST(ProgressCallback, DummyInstanceCannotBeCancelled) {
  const vw::ProgressCallback& dummy = vw::ProgressCallback::dummy_instance();
  vw::SubProgressCallback sub(dummy, 0.0, 0.5);
  sub.request_abort();
  dummy.request_abort();
  EXPECT_FALSE(dummy.abort_requested());
  EXPECT_NO_THROW(sub.report_progress(1.0));
  EXPECT_EQ(&dummy, &vw::ProgressCallback::dummy_instance());
}

}  // namespace
