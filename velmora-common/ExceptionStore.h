// Carries one exception out of a worker task to the thread that waits for it.
//
// The task stores what it caught; the waiting thread later rethrows it as the
// most specific kind the system tells apart, with its message:
//   vw::Aborted, vw::camera::ExifErr, velmora::Exception, std::runtime_error
// (every image-library error is a runtime error and keeps its text), and
// finally a plain std::exception, whose message is lost.
// No lock: one task writes, and the waiter reads only after the work queue
// has reported the task finished.
#pragma once

#include <exception>
#include <functional>
#include <memory>

class ExceptionStore {
public:
  // Stores a copy of e as the first kind above that e is an instance of,
  // replacing anything stored before. If the copy cannot be made, the
  // allocation failure propagates and the previous content stays.
  void store_exception(const std::exception& e);
  bool has_exception() const { return m_exception != nullptr; }
  // Throws a copy of the stored exception as its stored kind. Requires
  // has_exception() (assertion).
  [[noreturn]] void throw_exception() const;

private:
  template <class T>
  bool store_as(const std::exception& e);

  std::shared_ptr<std::exception> m_exception;
  // Throws a copy of m_exception by its stored kind; captured at store time.
  std::function<void()> m_thrower;
};
