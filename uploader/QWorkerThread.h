// Base of every job thread (stitch, upload, export, problem report, update
// check).
//
// Each run() creates a fresh QProgressCallback, re-emits its progress(int) and
// finished() as this thread's own signals (queued to the GUI thread where this
// object lives), logs a run-statistics line at every progress step and at the
// end, and turns a vw::Aborted leaving the job into aborted(message).
//
// A subclass implements run(callback): it reports fractions 0..1, calls
// callback.report_finished() when done, lets vw::Aborted pass, and catches
// every other std::exception, records it with global::unexpected_exception and
// throws vw::Aborted("exception") instead, which the windows show as an error.
//
// The owner must not destroy the object while the thread runs; it resumes a
// paused thread before stop(), which waits for the thread without a limit.
#pragma once

#include <QString>
#include <QThread>

#include <memory>
#include <mutex>

#include "uploader/QProgressCallback.h"

class QWorkerThread : public QThread {
  Q_OBJECT

public:
  explicit QWorkerThread(QObject* parent = nullptr);
  ~QWorkerThread() override;

  // Requests an abort of the current run and waits until the thread has ended.
  virtual void stop();

  // The integer the fraction 1.0 maps to in progress(int); set before start().
  void set_progress_scale(int scale) { m_progress_scale = scale; }
  int progress_scale() const { return m_progress_scale; }

  // The callback of the run in progress; empty while idle. The copy keeps it
  // alive while the caller uses it.
  std::shared_ptr<QProgressCallback> current_callback() const;

signals:
  void progress(int value);
  void finished();
  void aborted(QString message);

public slots:
  void abort();
  // Run statistics with the label "Progress <value * 100 / scale>%".
  void stats(int progress);
  void stats();
  void pause();
  void unpause();

protected:
  void run() override;
  // The job itself.
  virtual void run(const vw::ProgressCallback& callback) = 0;

private:
  int m_progress_scale = 100;
  mutable std::mutex m_callback_mutex;
  std::shared_ptr<QProgressCallback> m_callback;  // under m_callback_mutex
};
