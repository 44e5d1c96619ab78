// Status-message callbacks of the upload library. Producers call
// send_message(); sinks override send_message_final(), where a message ends up
// after any prefixing.
#pragma once

#include <string>

namespace velmora {

class TextCallback {
public:
  virtual ~TextCallback();
  virtual void send_message(const std::string& message) const;
  virtual void send_message_final(const std::string& message) const;
};

// Prefixes each message (prefix + "\n" + message when both are non-empty) and
// passes it to the chained callback's send_message, or, with none, to its own
// send_message_final. Prefixes of a chain accumulate, outermost last.
class AppendingTextCallback : public TextCallback {
public:
  AppendingTextCallback() = default;
  // chained is not owned and must outlive this callback; it may be null.
  AppendingTextCallback(const TextCallback* chained, std::string prefix);

  void send_message(const std::string& message) const override;

  void set_chained_callback(const TextCallback* chained) { m_chained = chained; }
  void set_prefix(const std::string& prefix) { m_prefix = prefix; }
  const std::string& prefix() const { return m_prefix; }

private:
  const TextCallback* m_chained = nullptr;
  std::string m_prefix;
};

}  // namespace velmora
