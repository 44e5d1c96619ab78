/*
 * Checks that errors raised through vw_throw are std::runtime_error values that carry the streamed
 * message and their kind's name, and that vw::Aborted passes by runtime_error handlers.
 */
#include <vw/Core/Exception.h>

#include <gtest/gtest.h>

namespace {

TEST(Exception, LibraryErrorsAreRuntimeErrorsWithTheirText) {
  try {
    vw_throw(vw::IOErr, "Failed to open " << "/x/y.jpg" << " (" << 2 << ")");
    FAIL() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to open /x/y.jpg (2)");
    ASSERT_NE(dynamic_cast<const vw::Exception*>(&e), nullptr);
    EXPECT_STREQ(dynamic_cast<const vw::Exception&>(e).name(), "IOErr");
  }
}

TEST(Exception, AbortedPassesRuntimeErrorHandlers) {
  auto cancel = [] {
    try {
      // The lambda returns false only if a runtime_error handler catches the cancel, so
      // EXPECT_THROW passes only when Aborted propagates out of it.
      throw vw::Aborted();
    } catch (const std::runtime_error&) {
      return false;  // a data-error handler must not see a cancel
    }
  };
  EXPECT_THROW(cancel(), vw::Aborted);
  EXPECT_STREQ(vw::Aborted().what(), "");
  EXPECT_STREQ(vw::Aborted("exception").what(), "exception");
}

}  // namespace
