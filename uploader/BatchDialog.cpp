// Batch-mode dialogs: see BatchDialog.h.
#include "uploader/BatchDialog.h"

#include <QCoreApplication>
#include <vw/Core/Log.h>

#include <memory>
#include <ostream>

#include "common/Global.h"

// Reports a message that a window would have shown. Outside batch mode it only prints the text to
// the console. In batch mode it prints a labelled block with the source location, title and
// message, records a BatchException in the global store, and asks the event loop to end with
// status 1.
BatchException::~BatchException() = default;

void log_dialog_helper(const std::string& title, const std::string& message, const char* file,
                       const char* function, int line) {
  if (!global::batch_mode) {
    vw::vw_out(0, "console") << message << std::endl;
    return;
  }
  vw::vw_out(0, "console") << "**** BATCH-MODE DIALOG ****" << std::endl;
  vw::vw_out(0, "console") << "Location: " << (file ? file : "") << ":" << line
                           << " in function " << (function ? function : "") << std::endl;
  vw::vw_out(0, "console") << "Title: " << title << std::endl;
  vw::vw_out(0, "console") << "Message: " << message << std::endl;
  global::store_exception(std::make_unique<BatchException>());
  // The loop ends once control is back in it; the caller returns first.
  QCoreApplication::exit(1);
}
