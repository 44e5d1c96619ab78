// The last report of unexpected errors to the user, at the end of a run.
//
// Start-up calls global::report_unexpected_exception_to_user after an
// unexpected exception in its own top level and after the event loop when a
// window or a batch-mode dialog stored an error. The box says "out of disk
// space", "out of RAM" or shows the records collected by
// global::unexpected_exception (common/Global.h); in batch mode it is only
// logged.
#pragma once

#include <string>

namespace global {

// Title and rich text of the final box, chosen from global::out_of_disk_space
// and the record buffer (HTML-escaped, so "<bbox>" in an XML error shows).
struct UnexpectedErrorBox {
  std::string title;
  std::string text;
};
UnexpectedErrorBox unexpected_error_box();

// text with "<br>" inserted after every newline (the newlines stay).
std::string add_html_line_breaks(const std::string& text);

// The support contact named in the general error text. Product settings:
// start-up may replace the defaults.
void set_support_contact(const std::string& organisation, const std::string& address);

// Logs "Reporting exception to user", then shows a modal box without parent
// (batch mode: logs "*** UNEXPECTED ERROR DIALOG ***", the title and the
// text instead). Call on the GUI thread.
void report_unexpected_exception_to_user();

}  // namespace global

// Disk-space statistics hook run after the final report; logs nothing.
void log_disk_space_stats();
