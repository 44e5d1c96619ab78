// Test helper: a progress callback that keeps every fraction reported to it
// and can raise the abort at a chosen report, as a user pressing cancel would.
#pragma once

#include <vector>

#include <vw/Core/ProgressCallback.h>

namespace velmora_test {

class RecordingProgress : public vw::ProgressCallback {
public:
  // abort_at: the report (counted from 1) that raises the abort; none when
  // it is not positive.
  explicit RecordingProgress(int abort_at = -1) : m_abort_at(abort_at) {}
  void report_progress(double progress) const override {
    vw::ProgressCallback::report_progress(progress);
    values.push_back(progress);
    if (int(values.size()) == m_abort_at) request_abort();
  }
  mutable std::vector<double> values;

private:
  int m_abort_at;
};

}  // namespace velmora_test
