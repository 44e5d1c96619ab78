// Routes the upload library log into a string for the lifetime of one test,
// at a chosen threshold and without time prefixes; restores the defaults.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

#include "libupload/Log.h"

namespace velmora_test {

class LogCapture {
public:
  explicit LogCapture(int threshold, bool time_prepend = false) {
    velmora::set_vlog_level(threshold);
    velmora::set_vlog_time_prepend(time_prepend);
    velmora::set_vlog_output_stream(m_out);
  }
  ~LogCapture() {
    velmora::set_vlog_output_stream(std::clog);
    velmora::set_vlog_level(30);
    velmora::set_vlog_time_prepend(true);
  }
  std::string text() const { return m_out.str(); }
  void clear() { m_out.str(""); }

private:
  std::ostringstream m_out;
};

}  // namespace velmora_test
