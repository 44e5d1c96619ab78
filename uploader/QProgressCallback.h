// The image library's progress callback as a Qt object, for job threads that
// report to the windows.
//
// Every report first throws vw::Aborted when an abort was requested, then
// blocks while the job is paused (with the running stopwatches of the global
// set stopped, so pauses do not count in the step timings), checks that the
// fraction lies in [-0.01, 1.01], and emits progress(int) with the fraction
// scaled to an integer (scale * p + 0.5, truncated) unless it goes below the
// last reported fraction. Reports may come from any thread; the signal is
// emitted on the reporting thread and queued by its receivers.
//
// The signal progress(int) hides the base class's progress() accessor; call it
// as callback.vw::ProgressCallback::progress().
#pragma once

#include <QObject>

#include <condition_variable>
#include <mutex>

#include <vw/Core/ProgressCallback.h>

class QProgressCallback : public QObject, public vw::ProgressCallback {
  Q_OBJECT

public:
  QProgressCallback();
  ~QProgressCallback() override;

  void report_progress(double progress) const override;
  void report_incremental_progress(double increment) const override;
  // Becomes paused; reporters block at their next report. Never blocks.
  virtual void pause();
  // Wakes every blocked reporter. Never blocks; nothing when not paused.
  virtual void unpause();
  // Emits finished().
  void report_finished() const override;

  bool is_paused() const;
  // The integer the fraction 1.0 maps to (100 at construction).
  void set_progress_scale(int scale) { m_progress_scale = scale; }
  int progress_scale() const { return m_progress_scale; }

signals:
  void progress(int value);
  void finished();

private:
  void report(double progress) const;
  void wait_while_paused() const;

  mutable double m_last_reported = 0.0;  // under the base class's m_mutex
  mutable std::mutex m_pause_mutex;
  mutable std::condition_variable m_pause_changed;
  bool m_paused = false;  // under m_pause_mutex
  int m_progress_scale = 100;
};
