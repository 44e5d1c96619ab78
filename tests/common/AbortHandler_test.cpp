// Tests of the assertion macro and the program's abort handler.
#include "common/AbortHandler.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Asserts that its argument is even, so an odd argument triggers the failure the death tests
// expect, while 4 simply gives 2.
int checked_half(int even) {
  VELMORA_ASSERT(even % 2 == 0);
  return even / 2;
}

}  // namespace

TEST(AbortHandlerDeathTest, FailedAssertionPrintsBothLinesAndExitsWithStatus1) {
  EXPECT_EQ(checked_half(4), 2);
  // The pattern needs the file name with any line number, the failed expression in backquote-quote
  // marks, then the handler's own line.
  EXPECT_EXIT(checked_half(3), testing::ExitedWithCode(1),
              "AbortHandler_test\\.cpp:[0-9]+: failed assertion `even % 2 == 0'\n"
              "stitcher abort handler\n");
}

TEST(AbortHandlerDeathTest, AFailedAssertionOnAnotherThreadEndsTheProcess) {
  EXPECT_EXIT(
      {
        std::thread worker([] { checked_half(1); });
        worker.join();
      },
      testing::ExitedWithCode(1), "stitcher abort handler");
}
