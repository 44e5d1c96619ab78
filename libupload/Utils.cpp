// Formatting, time and statistics utilities of the upload library.
#include "libupload/Utils.h"

#include <locale.h>
#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>
#include <thread>

#include "libupload/AbortHandler.h"

namespace velmora {

namespace {

// The "C" locale installed for the calling thread while it formats, so
// that a locale taken from the environment never changes a number's text.
class CNumericScope {
public:
  // uselocale returns the thread's previous locale, which the destructor puts back, so nested
  // scopes unwind in order.
  CNumericScope() : m_previous(uselocale(c_locale())) {}
  ~CNumericScope() { uselocale(m_previous); }
  CNumericScope(const CNumericScope&) = delete;
  CNumericScope& operator=(const CNumericScope&) = delete;

private:
  static locale_t c_locale() {
    // Made once, on first use, and then shared by every thread; it is never freed.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
  }
  locale_t m_previous;
};

template <class T>
std::string stream_text(T x) {
  std::ostringstream out;
  // The classic locale keeps digit grouping and the decimal point fixed whatever global locale the
  // process has.
  out.imbue(std::locale::classic());
  out << x;
  return out.str();
}

}  // namespace

std::string string_vprintf(const char* format, va_list args) {
  CNumericScope c_numbers;
  // Start small and double until the whole text fits.
  std::vector<char> buffer(500);
  for (;;) {
    va_list attempt;
    va_copy(attempt, args);
    // The buffer size minus one is passed, and vsnprintf returns the full length the text needs,
    // not counting the NUL.
    const int needed = std::vsnprintf(buffer.data(), buffer.size() - 1, format, attempt);
    va_end(attempt);
    // A negative result means the format or an argument could not be converted.
    if (needed < 0) return std::string();
    // The text fits only with a margin. With 500 bytes, a 497-character text is kept, while a
    // 498-character one doubles the buffer to 1000 and tries again.
    if (std::size_t(needed) < buffer.size() - 2) break;
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());  // up to the first NUL, as printf's "%c" of 0 leaves it
}

std::string string_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = string_vprintf(format, args);
  va_end(args);
  return text;
}

std::string to_string(unsigned long x) { return stream_text(x); }
std::string to_string(unsigned int x) { return stream_text(x); }
std::string to_string(int x) { return stream_text(x); }
std::string to_string(double x) { return stream_text(x); }

std::uint64_t atime_usec() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // tv_sec is widened to 64 bits before the multiplication, so the product cannot overflow.
  return std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_usec);
}

double atime_sec() { return double(atime_usec()) / 1000000.0; }

void sleep_sec(unsigned int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

// Starting min at the largest double and max at its negative lets the first sample set both.
Stats::Stats()
    : m_count(0),
      m_sum(0),
      m_min(std::numeric_limits<double>::max()),
      m_max(-std::numeric_limits<double>::max()) {}

void Stats::add_sample(double x) {
  ++m_count;
  m_sum += x;
  if (x < m_min) m_min = x;
  if (x > m_max) m_max = x;
}

void Stats::print(std::ostream& out, const std::string& title,
                  const std::string& value_format) const {
  if (m_count <= 0) {
    out << title << ": 0 samples" << std::endl;
    return;
  }
  // value_format is used three times, each with one double: the average, the minimum and the
  // maximum.
  const std::string format = "%s: avg=" + value_format + " min=" + value_format +
                             " max=" + value_format + " (%d samples)";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  out << string_printf(format.c_str(), title.c_str(), m_sum / m_count, m_min, m_max, m_count)
      << std::endl;
#pragma GCC diagnostic pop
}

ExpHistogram::ExpHistogram(double min, double max, int nbuckets)
    : m_min(min), m_max(max), m_nbuckets(nbuckets) {
  VELMORA_ASSERT(min>0. && max>min && nbuckets>0);
  // Two counters more than buckets: index 0 for samples below min and nbuckets + 1 for samples at
  // or above max.
  m_counters.assign(std::size_t(nbuckets) + 2, 0);
}

void ExpHistogram::add_sample(double x) {
  if (std::isnan(x)) return;
  int i;
  if (x < m_min)
    i = 0;
  else if (x >= m_max)
    i = m_nbuckets + 1;
  else
    i = int(std::log(x / m_min) / std::log(m_max / m_min) * m_nbuckets + 1.0);
  VELMORA_ASSERT(i>=0 && i<m_nbuckets+2);
  ++m_counters[std::size_t(i)];
}

std::string ExpHistogram::pos_str(int i, const std::string& value_format) const {
  if (i >= m_nbuckets + 2) return "inf";
  // Using the same example, i = 1 gives min (1) and i = 2 gives 10; counter 0 has no lower edge
  // and is shown as 0.
  const double edge =
      i <= 0 ? 0.0 : m_min * std::pow(m_max / m_min, double(i - 1) / double(m_nbuckets));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return string_printf(value_format.c_str(), edge);
#pragma GCC diagnostic pop
}

void ExpHistogram::print(std::ostream& out, const std::string& title,
                         const std::string& value_format) const {
  out << title << ":";
  // With no samples at all, last stays -1 and the line shows only the "[0]" edge.
  int last = -1;
  for (int i = 0; i < int(m_counters.size()); ++i)
    if (m_counters[std::size_t(i)] != 0) last = i;
  // The loop runs one step past the last non-empty counter to print the edge that closes it,
  // without a count.
  for (int i = 0; i <= last + 1; ++i) {
    out << " [" << pos_str(i, value_format) << "]";
    if (i <= last) out << " " << m_counters[std::size_t(i)];
  }
  out << std::endl;
}

}  // namespace velmora
