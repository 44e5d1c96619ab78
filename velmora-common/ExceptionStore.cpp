// Exception store: typed copy at store time, typed rethrow on the waiter.
#include "velmora-common/ExceptionStore.h"

#include <stdexcept>

#include <vw/Core/Exception.h>

#include <vw/Camera/Exif.h>

#include "common/AbortHandler.h"
#include "libupload/Exception.h"

template <class T>
bool ExceptionStore::store_as(const std::exception& e) {
  const T* typed = dynamic_cast<const T*>(&e);
  if (!typed) return false;
  // Build both parts first so a failed allocation leaves the store unchanged.
  std::shared_ptr<T> copy = std::make_shared<T>(*typed);
  std::function<void()> thrower = [copy] { throw T(*copy); };
  m_exception = copy;
  m_thrower = std::move(thrower);
  return true;
}

void ExceptionStore::store_exception(const std::exception& e) {
  // A more derived kind always comes before its base.
  if (store_as<vw::Aborted>(e)) return;
  if (store_as<vw::camera::ExifErr>(e)) return;
  if (store_as<velmora::Exception>(e)) return;
  if (store_as<std::runtime_error>(e)) return;
  // Every std::exception matches here; its message is not kept.
  store_as<std::exception>(std::exception());
}

void ExceptionStore::throw_exception() const {
  VELMORA_ASSERT(m_exception.get());
  m_thrower();
  // m_thrower always throws.
  std::terminate();
}
