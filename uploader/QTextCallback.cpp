// The upload library's text callback as a Qt object.
#include "uploader/QTextCallback.h"

QTextCallback::QTextCallback() = default;

QTextCallback::~QTextCallback() = default;

void QTextCallback::send_message_final(const std::string& message) const {
  emit const_cast<QTextCallback*>(this)->send_message_qstring(QString::fromStdString(message));
}

void QTextCallback::request_abort() { m_abort_requested = true; }
