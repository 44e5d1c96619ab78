#include "velmora-common/ExceptionStore.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <vw/Core/Exception.h>

#include <vw/Camera/Exif.h>

#include "libupload/Exception.h"

namespace {

ExceptionStore store_of(const std::exception& e) {
  ExceptionStore store;
  store.store_exception(e);
  return store;
}

TEST(ExceptionStore, NewStoreHoldsNothing) { EXPECT_FALSE(ExceptionStore().has_exception()); }

TEST(ExceptionStore, UserAbortStaysAUserAbort) {
  ExceptionStore store = store_of(vw::Aborted("exception"));
  ASSERT_TRUE(store.has_exception());
  // A data-error handler must not catch it on the way up.
  try {
    store.throw_exception();
  } catch (const std::runtime_error&) {
    FAIL() << "caught as a runtime error";
  } catch (const vw::Aborted& e) {
    EXPECT_STREQ(e.what(), "exception");
  }
}

TEST(ExceptionStore, UploadLibraryErrorIsRethrownAsItselfAndAsRuntimeError) {
  ExceptionStore store = store_of(velmora::Exception("Creating velmora failed."));
  try {
    store.throw_exception();
  } catch (const velmora::Exception& e) {
    EXPECT_STREQ(e.what(), "Creating velmora failed.");
  }
  EXPECT_THROW(store.throw_exception(), std::runtime_error);
}

TEST(ExceptionStore, RuntimeErrorsKeepTheirMessageCharacterForCharacter) {
  const std::string message = "Failed to read /tmp/a b.jpg: \xc3\xa9\tline 2\n";
  // A plain runtime error and an image-library error (a runtime error too).
  const std::runtime_error plain(message);
  const vw::IOErr library(message);
  for (const std::exception* e : {static_cast<const std::exception*>(&plain),
                                  static_cast<const std::exception*>(&library)}) {
    ExceptionStore store = store_of(*e);
    try {
      store.throw_exception();
    } catch (const velmora::Exception&) {
      FAIL() << "became an upload-library error";
    } catch (const std::runtime_error& caught) {
      EXPECT_EQ(caught.what(), message);
      // The copy is sliced to runtime_error: the image-library type is gone.
      EXPECT_EQ(dynamic_cast<const vw::Exception*>(&caught), nullptr);
    }
  }
}

TEST(ExceptionStore, ExifErrorIsRethrownAsItself) {
  ExceptionStore store = store_of(vw::camera::ExifErr("no EXIF block in a.jpg"));
  try {
    store.throw_exception();
  } catch (const vw::camera::ExifErr& e) {
    EXPECT_STREQ(e.what(), "no EXIF block in a.jpg");
  }
  // Before the upload library's error and the runtime error it also is.
  EXPECT_THROW(store.throw_exception(), std::runtime_error);
}

TEST(ExceptionStore, OtherKindsBecomeAPlainException) {
  ExceptionStore store = store_of(std::out_of_range("index 7"));
  try {
    store.throw_exception();
  } catch (const std::logic_error&) {
    FAIL() << "kept a type outside the table";
  } catch (const std::exception& e) {
    EXPECT_EQ(typeid(e), typeid(std::exception));
  }
}

TEST(ExceptionStore, LastStoreWinsAndRethrowRepeats) {
  ExceptionStore store;
  store.store_exception(std::runtime_error("first"));
  store.store_exception(velmora::Exception("second"));
  for (int i = 0; i < 2; ++i) {
    try {
      store.throw_exception();
    } catch (const velmora::Exception& e) {
      EXPECT_STREQ(e.what(), "second");
    }
  }
  // Copies share the stored exception.
  ExceptionStore copy = store;
  EXPECT_TRUE(copy.has_exception());
  EXPECT_THROW(copy.throw_exception(), velmora::Exception);
}

// The intended road: a task stores on its thread, the waiter rethrows on its own.
TEST(ExceptionStore, CarriesAnExceptionAcrossThreads) {
  ExceptionStore store;
  std::thread task([&] {
    try {
      throw std::runtime_error("blend failed in tile (x:1 y:2 l:3)");
    } catch (const std::exception& e) {
      store.store_exception(e);
    }
  });
  task.join();
  ASSERT_TRUE(store.has_exception());
  try {
    store.throw_exception();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "blend failed in tile (x:1 y:2 l:3)");
  }
}

// An internal error that ends the program through its own abort handler
// (status 1), not with SIGABRT.
TEST(ExceptionStoreDeathTest, RethrowFromAnEmptyStoreIsAnInternalError) {
  EXPECT_EXIT(ExceptionStore().throw_exception(), testing::ExitedWithCode(1),
              "failed assertion `m_exception.get\\(\\)'\nstitcher abort handler\n");
}

}  // namespace
