// The upload library's text callback as a Qt object: every message (after the
// prefixing of AppendingTextCallback) is emitted as send_message_qstring, on
// the producer's thread; receivers on the GUI thread get it queued. The job
// polls abort_requested(), which the request_abort() slot raises.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>

#include "libupload/TextCallback.h"

class QTextCallback : public QObject, public velmora::AppendingTextCallback {
  Q_OBJECT

public:
  QTextCallback();
  ~QTextCallback() override;

  void send_message_final(const std::string& message) const override;

  bool abort_requested() const { return m_abort_requested.load(); }

signals:
  void send_message_qstring(QString message);
  // Emitted by the job itself to drive a progress bar (steps done).
  void send_progress_value(int value);

public slots:
  void request_abort();

private:
  std::atomic<bool> m_abort_requested{false};
};
