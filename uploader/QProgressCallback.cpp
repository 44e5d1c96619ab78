// The image library's progress callback as a Qt object.
#include "uploader/QProgressCallback.h"

#include <memory>
#include <vector>

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>
#include <vw/Core/Stopwatch.h>

#include "common/AbortHandler.h"

QProgressCallback::QProgressCallback() = default;

QProgressCallback::~QProgressCallback() = default;

void QProgressCallback::report_progress(double progress) const {
  {
    // The absolute fraction replaces the running sum under m_mutex, so later incremental reports
    // add to it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress = progress;
  }
  report(progress);
}

void QProgressCallback::report_incremental_progress(double increment) const {
  double sum;
  {
    // The add and the read share one lock, so two threads each adding 0.1 to 0.3 report 0.4 and
    // 0.5, never 0.5 twice.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress += increment;
    sum = m_progress;
  }
  report(sum);
}

void QProgressCallback::report_finished() const {
  // emit needs a non-const object; the signal goes out on the reporting thread.
  emit const_cast<QProgressCallback*>(this)->finished();
}

void QProgressCallback::pause() {
  std::lock_guard<std::mutex> lock(m_pause_mutex);
  m_paused = true;
}

void QProgressCallback::unpause() {
  std::lock_guard<std::mutex> lock(m_pause_mutex);
  if (!m_paused) return;
  m_paused = false;
  m_pause_changed.notify_all();
}

bool QProgressCallback::is_paused() const {
  std::lock_guard<std::mutex> lock(m_pause_mutex);
  return m_paused;
}

void QProgressCallback::wait_while_paused() const {
  if (!is_paused()) return;
  // Time spent paused must not count in the step timings.
  std::vector<std::shared_ptr<vw::Stopwatch>> stopped;
  for (const auto& watch : vw::global_stopwatch_set().get_snapshot()) {
    // Only watches running now are stopped and remembered, so the restart loop below leaves
    // already stopped ones stopped.
    if (watch->running_count() <= 0) continue;
    vw::vw_out(vw::DebugMessage, "console") << "report_progress: pausing " << watch->name() << "\n";
    watch->stop();
    stopped.push_back(watch);
  }
  {
    std::unique_lock<std::mutex> lock(m_pause_mutex);
    // The predicate covers spurious wakeups; the wait ends only once unpause() has cleared the
    // flag.
    m_pause_changed.wait(lock, [this] { return !m_paused; });
  }
  for (const auto& watch : stopped) {
    vw::vw_out(vw::DebugMessage, "console") << "report_progress: restarting " << watch->name() << "\n";
    watch->start();
  }
}

void QProgressCallback::report(double p) const {
  // The abort check comes before the pause wait, so an abort raised while paused is seen only at
  // the first report after unpause().
  if (abort_requested()) {
    report_aborted();
    vw::vw_out(vw::DebugMessage, "console")
        << "vw::ProgressCallback::abort_if_requested() throwing Aborted\n";
    throw vw::Aborted();
  }
  wait_while_paused();

  const double epsilon = 0.01;
  VELMORA_ASSERT(p + epsilon >= 0);
  VELMORA_ASSERT(p <= 1 + epsilon);

  bool due = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Equal fractions pass: after 0.5, a second report of 0.5 emits again while 0.4 emits nothing.
    if (p >= m_last_reported) {
      m_last_reported = p;
      due = true;
    }
  }
  // With scale 100, 0.456 gives 46, -0.005 gives 0 and 1.01 gives 101.
  if (due) emit const_cast<QProgressCallback*>(this)->progress(int(m_progress_scale * p + 0.5));
}
