// Base of every job thread.
#include "uploader/QWorkerThread.h"

#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>

#include "common/AbortHandler.h"
#include "common/ProductName.h"
#include "libupload/Utils.h"

QWorkerThread::QWorkerThread(QObject* parent) : QThread(parent) {}

QWorkerThread::~QWorkerThread() { VELMORA_ASSERT(!isRunning()); }

std::shared_ptr<QProgressCallback> QWorkerThread::current_callback() const {
  std::lock_guard<std::mutex> lock(m_callback_mutex);
  return m_callback;
}

void QWorkerThread::run() {
  // No parent: the callback belongs to this worker thread.
  auto callback = std::make_shared<QProgressCallback>();
  // A fresh callback per run, so pause and abort state never carries over from an earlier run; the
  // scale is copied once here, while stats(int) divides by the member's value at call time.
  callback->set_progress_scale(m_progress_scale);
  {
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    m_callback = callback;
  }
  // This object lives on the GUI thread, so all four arrive there queued, in
  // the order of emission.
  connect(callback.get(), &QProgressCallback::progress, this, &QWorkerThread::progress);
  // The cast picks the int overload of the two stats slots.
  connect(callback.get(), &QProgressCallback::progress, this,
          static_cast<void (QWorkerThread::*)(int)>(&QWorkerThread::stats));
  connect(callback.get(), &QProgressCallback::finished, this, &QWorkerThread::finished);
  connect(callback.get(), &QProgressCallback::finished, this,
          static_cast<void (QWorkerThread::*)()>(&QWorkerThread::stats));

  try {
    run(*callback);
  } catch (const vw::Aborted& e) {
    vw::vw_out(vw::DebugMessage, "console")
        << "QWorkerThread catching vw::Aborted and emitting aborted(" << e.what() << ")\n";
    // The message is the exception's text, such as "exception" from a subclass that turned another
    // failure into vw::Aborted.
    emit aborted(QString::fromUtf8(e.what()));
  }

  std::lock_guard<std::mutex> lock(m_callback_mutex);
  // Cleared under the lock, so abort(), pause() and unpause() called after the job find no
  // callback and do nothing.
  m_callback.reset();
}

void QWorkerThread::stop() {
  if (!isRunning()) return;
  // The job throws vw::Aborted at its next report; wait() then joins the thread.
  if (auto callback = current_callback()) callback->request_abort();
  wait();
}

void QWorkerThread::abort() {
  if (auto callback = current_callback()) callback->request_abort();
}

void QWorkerThread::stats(int progress) {
  // Scale 1000 and progress 250 give "Progress 25%"; integer division turns 999 into 99%.
  const std::string label = velmora::string_printf("Progress %d%%", progress * 100 / m_progress_scale);
  log_stats(label.c_str());
}

// A null label for the line logged when the job signals finished().
void QWorkerThread::stats() { log_stats(nullptr); }

void QWorkerThread::pause() {
  if (auto callback = current_callback()) callback->pause();
}

void QWorkerThread::unpause() {
  if (auto callback = current_callback()) callback->unpause();
}
