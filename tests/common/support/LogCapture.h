// Test helper: sends the image library's log into a string while it lives.
#pragma once

#include <vw/Core/Log.h>

#include <iostream>
#include <sstream>
#include <string>

class LogCapture {
public:
  LogCapture() {
    vw::set_output_stream(m_stream);
    vw::set_debug_level(30);
  }
  ~LogCapture() { vw::set_output_stream(std::cout); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    vw::flush_log();
    return m_stream.str();
  }

private:
  std::ostringstream m_stream;
};
