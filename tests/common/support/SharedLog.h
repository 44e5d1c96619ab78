// Test helper: the image library's log, collected in a string that other
// threads may write to while the test reads it; wait_for lets a test know
// that another thread has reached the point where it logs a line.
#pragma once

#include <iostream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include <vw/Core/Log.h>

namespace velmora_test {

class SharedLog : std::streambuf {
 public:
  explicit SharedLog(int level = vw::DebugMessage) : m_stream(this), m_old_level(vw::debug_level()) {
    vw::set_output_stream(m_stream);
    vw::set_debug_level(level);
  }
  ~SharedLog() override {
    vw::set_output_stream(std::cout);
    vw::set_debug_level(m_old_level);
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }
  int count(std::string const& line) const {
    std::string const all = text();
    int n = 0;
    for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }
  // Until line has been logged `times` times (the thread writing it has then
  // reached that point).
  void wait_for(std::string const& line, int times = 1) const {
    while (count(line) < times) std::this_thread::yield();
  }

 private:
  int overflow(int c) override {
    if (c != traits_type::eof()) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_text += static_cast<char>(c);
    }
    return c;
  }
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.append(s, static_cast<std::size_t>(n));
    return n;
  }

  mutable std::mutex m_mutex;
  std::string m_text;
  std::ostream m_stream;
  int m_old_level;
};

}  // namespace velmora_test
