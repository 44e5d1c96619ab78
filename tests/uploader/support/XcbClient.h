// Test helper: whether an X client can connect to a display, asked through
// libxcb (the library under Qt's xcb platform), loaded at run time so that the
// tests need no X headers. The client reads "XAUTHORITY" as any X client does.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace velmora_test {

// True when a connection to `display` is accepted.
inline bool x_client_connects(const std::string& display) {
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  static void* const library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!library) throw std::runtime_error("libxcb.so.1 is missing");
  const auto connect = reinterpret_cast<Connect>(::dlsym(library, "xcb_connect"));
  const auto has_error = reinterpret_cast<HasError>(::dlsym(library, "xcb_connection_has_error"));
  const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "xcb_disconnect"));
  void* connection = connect(display.c_str(), nullptr);
  const bool ok = connection && has_error(connection) == 0;
  if (connection) disconnect(connection);
  return ok;
}

}  // namespace velmora_test
