// Test helper: a progress callback that records every report and can raise
// the abort at a chosen report, as a user pressing cancel would.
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
    reports.push_back(progress);
    vw::ProgressCallback::report_progress(progress);
    if (int(reports.size()) == m_abort_at) request_abort();
  }
  mutable std::vector<double> reports;
  // The same list under the name the alignment tests use.
  std::vector<double>& values = reports;

private:
  int m_abort_at;
};

}  // namespace velmora_test
