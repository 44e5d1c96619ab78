// The final report of unexpected errors: see UnexpectedErrorReport.h.
#include "uploader/UnexpectedErrorReport.h"

#include <QMessageBox>
#include <QString>
#include <vw/Core/Log.h>

#include <mutex>
#include <ostream>

#include "common/Global.h"

namespace global {

namespace {

// Default support contact shown in the general error text until set_support_contact replaces it;
// the mutex guards both strings together, so a reader never sees a new organisation paired with an
// old address.
struct SupportContact {
  std::mutex mutex;
  std::string organisation = "Velmora support";
  std::string address = "https://velmora.example/support";
};

// A function-local static is built on first use, and C++ makes that first construction
// thread-safe, so either function below may be the first caller.
SupportContact& support_contact() {
  static SupportContact contact;
  return contact;
}

// Qt's toHtmlEscaped turns <, >, & and " into entities, e.g. "<bbox>" becomes "&lt;bbox&gt;", so
// record text and contact strings show as text inside the rich-text box.
std::string html_escaped(const std::string& text) {
  return QString::fromStdString(text).toHtmlEscaped().toStdString();
}

}  // namespace

void set_support_contact(const std::string& organisation, const std::string& address) {
  SupportContact& contact = support_contact();
  std::lock_guard<std::mutex> lock(contact.mutex);
  contact.organisation = organisation;
  contact.address = address;
}

UnexpectedErrorBox unexpected_error_box() {
  // A full disk takes precedence: the fixed text is returned without reading the records or the
  // contact.
  if (out_of_disk_space) {
    return {"Out of disk space",
            "<b>Out of disk space while stitching Velmora, sorry.</b>\n"
            "Please free up space on the drive you are saving your Velmora to and try "
            "stitching again.\n"};
  }
  const std::string records = unexpected_exception_text();
  // Either spelling of a failed allocation anywhere in the records switches the title to "Out of
  // RAM"; the body still shows the records.
  const bool out_of_ram = records.find("bad allocation") != std::string::npos ||
                          records.find("bad_alloc") != std::string::npos;
  // Only copies are made under the lock; all string building happens after it is released.
  std::string organisation, address;
  {
    SupportContact& contact = support_contact();
    std::lock_guard<std::mutex> lock(contact.mutex);
    organisation = contact.organisation;
    address = contact.address;
  }
  // Escaped once and used both as the href and the visible text; escaping the quote keeps an
  // address from closing the attribute early.
  const std::string link = html_escaped(address);
  // The title is, for example, "Out of RAM, sorry!" or "Unexpected error, sorry!".
  return {std::string(out_of_ram ? "Out of RAM" : "Unexpected error") + ", sorry!",
          "Please report this to " + html_escaped(organisation) +
              " by visiting the following URL:<br><a href=\"" + link + "\">" + link +
              "</a>\n\nMore information:\n\n" + html_escaped(records)};
}

// Rich text treats a bare newline as a space, so each one is followed by "<br>": "a\nb" becomes
// "a\n<br>b". The reserve of an eighth extra is only a size guess; longer results still grow
// normally.
std::string add_html_line_breaks(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "<br>";
  }
  return out;
}

void report_unexpected_exception_to_user() {
  const UnexpectedErrorBox box = unexpected_error_box();
  vw::vw_out(0, "console") << "Reporting exception to user\n";
  // The log is flushed before the modal box, so everything logged so far is written while the
  // program waits for the user.
  vw::flush_log();
  // In batch mode no dialog is shown, so an unattended run cannot block on a button press.
  if (batch_mode) {
    vw::vw_out(0, "console") << "*** UNEXPECTED ERROR DIALOG ***" << std::endl;
    vw::vw_out(0, "console") << box.title << std::endl;
    vw::vw_out(0, "console") << box.text << std::endl;
  } else {
    const QString title = QString::fromStdString(box.title);
    QMessageBox message(QMessageBox::Critical, title, title, QMessageBox::Ok);
    message.setTextFormat(Qt::RichText);
    message.setInformativeText(QString::fromStdString(add_html_line_breaks(box.text)));
    message.exec();
  }
  log_disk_space_stats();
  vw::flush_log();
}

}  // namespace global

void log_disk_space_stats() {}
