// The update check: a persistent worker that, each time its window wakes it,
// asks the update service whether there is news for this product, platform
// and version, and keeps the answer, one short message, for the window.
//
// Protocol: one GET of s_prefix + "/version_messages/" + lower-case platform
// + "/" + ("stitch" | "upload") + "/" + version, with the program's user
// agent, no login and no query. The service answers 200 with a JSON object
// whose member "message" is the announcement (missing, null or "" when there
// is nothing to announce; true and false read as "true" and "false"). Any
// other answer fails the check with "Error fetching version information".
//
// Life: started once when the window is built, it waits; check_version()
// wakes it for one check, which ends with finished() (read message() then) or
// aborted(text); stop() ends it, cutting a running request short. Requests
// and stops made while the thread is not waiting (right after start(), during
// a check) are kept as flags under m_mutex, so none is lost: a request made
// during a check brings one more check after it.
//
// The message is kept exactly as received; whoever shows it shows it as plain
// text, or HTML-escaped with only http(s) addresses as links.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "common/ProductName.h"
#include "uploader/QWorkerThread.h"

class VersionThread : public QWorkerThread {
  Q_OBJECT

 public:
  explicit VersionThread(ProductName::Product product, QObject* parent = nullptr);
  ~VersionThread() override;

  // Wakes the thread for one check; returns at once.
  void check_version();
  // Logs "Trying to stop VersionThread"; when the thread runs, aborts a
  // running check and waits until the thread has ended.
  void stop() override;
  // The message of the last successful check; empty while a check runs, after
  // a failed one, or when nothing is announced.
  std::string message() const;

  // One check, on the thread: true when it succeeded. A stop during the
  // request throws vw::Aborted.
  bool query_server(vw::ProgressCallback const& callback);

  // The update service's base address (scheme and host, no trailing slash).
  // Read once, at the first check of the process.
  static std::string s_prefix;

  // "<lower-case platform>/<stitch|upload>/<version>", the address after
  // s_prefix + "/version_messages/".
  static std::string address_suffix(ProductName::Product product);
  // Parses a 200 answer's body. False (with the log line) when it is not JSON
  // or not an object (or null) whose "message" is a text, a boolean or null.
  static bool parse_message(std::string const& body, std::string& message);

 protected:
  void run(vw::ProgressCallback const& callback) override;

 private:
  void set_message(std::string const& message);

  std::string m_message;  // under m_mutex
  ProductName::Product m_product;
  std::condition_variable m_wait_condition;
  mutable std::mutex m_mutex;
  bool m_check_requested = false;  // under m_mutex
  bool m_stop_requested = false;   // under m_mutex
};
