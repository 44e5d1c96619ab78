// Test helper: a progress callback that keeps every fraction reported to it.
#pragma once

#include <vector>

#include <vw/Core/ProgressCallback.h>

namespace velmora_test {

class RecordingProgress : public vw::ProgressCallback {
public:
  void report_progress(double progress) const override {
    vw::ProgressCallback::report_progress(progress);
    values.push_back(progress);
  }
  mutable std::vector<double> values;
};

}  // namespace velmora_test
