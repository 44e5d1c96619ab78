// Progress callbacks: plain, sub-range and per-worker-share forms.
#include <vw/Core/ProgressCallback.h>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>

namespace vw {

void ProgressCallback::report_progress(double progress) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The base only stores the value: it neither checks for an abort nor passes it on.
  m_progress = progress;
}

void ProgressCallback::report_incremental_progress(double increment) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_progress += increment;
}

void ProgressCallback::report_aborted(const std::string&) const {}

void ProgressCallback::report_finished() const { report_progress(1.0); }

bool ProgressCallback::abort_requested() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_abort_requested;
}

void ProgressCallback::request_abort() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_abort_requested = true;
}

void ProgressCallback::abort_if_requested() const {
  // Goes through the virtual abort_requested, so a child asks its parent and the dummy never
  // throws.
  if (!abort_requested()) return;
  vw_out(DebugMessage, "console") << "vw::ProgressCallback::abort_if_requested() throwing Aborted\n";
  throw Aborted();
}

double ProgressCallback::progress() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_progress;
}

namespace {

// Every reporting and abort method is a no-op, so the shared instance stays at 0 and is never
// aborted.
class DummyProgressCallback : public ProgressCallback {
public:
  void report_progress(double) const override {}
  void report_incremental_progress(double) const override {}
  void report_finished() const override {}
  bool abort_requested() const override { return false; }
  void request_abort() const override {}
};

}  // namespace

const ProgressCallback& ProgressCallback::dummy_instance() {
  static const DummyProgressCallback dummy;
  return dummy;
}

// ---------------------------------------------------------------------------

void ChildProgressCallback::report_aborted(const std::string& why) const {
  m_parent.report_aborted(why);
}

void ChildProgressCallback::report_finished() const { report_progress(1.0); }

bool ChildProgressCallback::abort_requested() const { return m_parent.abort_requested(); }

void ChildProgressCallback::request_abort() const { m_parent.request_abort(); }

// ---------------------------------------------------------------------------

SubProgressCallback::SubProgressCallback(const ProgressCallback& parent, double from, double to)
    : ChildProgressCallback(parent), m_from(from), m_to(to) {}

// Reports go to the parent in the order their values were set (under
// m_report_mutex), so concurrent reporters cannot leave the parent behind.
void SubProgressCallback::report(double value, bool incremental) const {
  // Checked before any lock, so an aborted job throws without reporting into the parent.
  abort_if_requested();
  std::lock_guard<std::mutex> order(m_report_mutex);
  double progress;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Storing and reading the new value in one locked step keeps incremental reports from losing
    // each other. Example: from 0.2, to 0.6 and progress 0.5 report 0.4 to the parent.
    progress = m_progress = incremental ? m_progress + value : value;
  }
  // m_mutex is released here while m_report_mutex stays held, so parent reports keep their order
  // without holding m_mutex during another callback.
  m_parent.report_progress(m_from + (m_to - m_from) * progress);
}

void SubProgressCallback::report_progress(double progress) const { report(progress, false); }

void SubProgressCallback::report_incremental_progress(double increment) const {
  report(increment, true);
}

// ---------------------------------------------------------------------------

ThreadProgressCallback::ThreadProgressCallback(const ProgressCallback& parent, double share)
    : ChildProgressCallback(parent), m_share(share) {}

void ThreadProgressCallback::forward(double value, bool incremental) const {
  double increase = 0.0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress = incremental ? m_progress + value : value;
    // Only a rise above the highest value already forwarded is passed on. Example: share 0.25 and
    // reports 0.4, 0.3, 0.5 add 0.1, nothing, then 0.025 to the parent.
    if (m_progress > m_forwarded) {
      increase = m_progress - m_forwarded;
      m_forwarded = m_progress;
    }
  }
  // The parent is called after m_mutex is released.
  if (increase > 0.0) m_parent.report_incremental_progress(increase * m_share);
}

void ThreadProgressCallback::report_progress(double progress) const {
  abort_if_requested();
  forward(progress, false);
}

void ThreadProgressCallback::report_incremental_progress(double increment) const {
  abort_if_requested();
  forward(increment, true);
}
}  // namespace vw
