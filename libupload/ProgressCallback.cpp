// Progress callbacks: base behaviour, cancel polling and the terminal bar.
#include "libupload/ProgressCallback.h"

#include <iostream>
#include <ostream>

#include "libupload/Exception.h"
#include "libupload/Log.h"

namespace velmora {

ProgressCallback::~ProgressCallback() = default;

// The base reporters do nothing, so a plain ProgressCallback such as dummy_instance() drops every
// report.
void ProgressCallback::report_progress(double) const {}
void ProgressCallback::report_aborted(std::string) const {}
void ProgressCallback::report_finished() const {}

bool ProgressCallback::abort_requested() const { return m_abort_requested; }

// Only false is ever returned; a requested abort unwinds the producer through the exception
// instead.
bool ProgressCallback::abort_if_requested() const {
  if (abort_requested()) {
    vlog(30) << "velmora::abort_if_requested throwing Exception" << std::endl;
    throw Exception("");
  }
  return false;
}

void ProgressCallback::request_abort() { m_abort_requested = true; }

// The instance is const and request_abort() is non-const, so nothing can abort it through this
// reference.
const ProgressCallback& ProgressCallback::dummy_instance() {
  static const ProgressCallback instance;
  return instance;
}

TerminalProgressCallback::TerminalProgressCallback(std::string pre_text, std::string post_text,
                                                   int post_width, unsigned bar_width)
    : m_pre_text(std::move(pre_text)),
      m_post_text(std::move(post_text)),
      m_post_width(post_width),
      m_bar_width(bar_width) {}

void TerminalProgressCallback::report_progress(double fraction) const {
  // Stars truncate toward zero: fraction 0.5 with width 50 gives 25 stars and 25 dots; the loop
  // bounds keep a fraction above 1 at a full bar and a negative one at all dots.
  const long stars = static_cast<long>(fraction * m_bar_width);
  std::ostream& out = std::cout;
  out << '\r' << m_pre_text << '[';
  for (long i = 0; i < stars && i < static_cast<long>(m_bar_width); ++i) out << '*';
  for (long i = stars < 0 ? 0 : stars; i < static_cast<long>(m_bar_width); ++i) out << '.';
  out << "] " << static_cast<long>(fraction * 100) << '%' << m_post_text;
  // Pads by the length of the post text alone, up to post_width, so a shorter line covers what a
  // longer earlier one left.
  for (long i = static_cast<long>(m_post_text.size()); i < m_post_width; ++i) out << ' ';
  out.flush();
}

void TerminalProgressCallback::report_aborted(std::string text) const {
  std::cout << '\n' << "Aborted: " << text << std::endl;
}

void TerminalProgressCallback::report_finished() const {
  std::ostream& out = std::cout;
  out << '\r' << m_pre_text << '[' << std::string(m_bar_width, '*') << "] " << "Complete!";
  // Overwrite what the last progress line left behind "Complete!".
  const int blanks = m_post_width - 9 + 4;
  // For example post_width 20 gives 15 blanks; post_width 5 or less gives none.
  if (blanks > 0) out << std::string(static_cast<std::size_t>(blanks), ' ');
  out << std::endl;
}

}  // namespace velmora
