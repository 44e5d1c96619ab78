// Batch-mode replacement of message boxes.
//
// Every window calls log_dialog_helper right before it shows an information,
// warning or error box. In an interactive run the message is logged and the
// box is shown as usual. In batch mode ("--batch-mode") nobody could answer a
// box: the dialog is logged as a block, a BatchException is stored for
// start-up to report, and the event loop is told to end with status 1; the
// caller then skips its box because global::threw_exception is set.
#pragma once

#include <stdexcept>
#include <string>

// The error stored for a dialog that batch mode suppressed; what() is
// "BatchException".
class BatchException : public std::runtime_error {
public:
  BatchException() : std::runtime_error("BatchException") {}
  ~BatchException() override;
};

// file, function and line name the call site. Call on the GUI thread.
// Batch mode writes, at level 0:
//   **** BATCH-MODE DIALOG ****
//   Location: <file>:<line> in function <function>
//   Title: <title>
//   Message: <message>
void log_dialog_helper(const std::string& title, const std::string& message, const char* file,
                       const char* function, int line);

// The call site filled in: LOG_DIALOG(title, message).
#define LOG_DIALOG(title, message) log_dialog_helper((title), (message), __FILE__, __func__, __LINE__)
