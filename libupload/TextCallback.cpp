// Status-message callbacks: the base sink and the prefixing chain link.
#include "libupload/TextCallback.h"

namespace velmora {

TextCallback::~TextCallback() = default;
// Both base hooks are empty, so a plain TextCallback drops every message.
void TextCallback::send_message(const std::string&) const {}
void TextCallback::send_message_final(const std::string&) const {}

AppendingTextCallback::AppendingTextCallback(const TextCallback* chained, std::string prefix)
    : m_chained(chained), m_prefix(std::move(prefix)) {}

void AppendingTextCallback::send_message(const std::string& message) const {
  // Prefix "Saving" and message "tile 3" give "Saving\ntile 3"; with either one empty, the two
  // join without a newline.
  const std::string composed = (!m_prefix.empty() && !message.empty())
                                   ? m_prefix + "\n" + message
                                   : m_prefix + message;
  // Each link adds its prefix; only the last, unchained link delivers the message.
  if (m_chained)
    m_chained->send_message(composed);
  else
    send_message_final(composed);
}

}  // namespace velmora
