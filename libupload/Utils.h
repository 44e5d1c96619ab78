// Small shared utilities of the upload library: printf-style formatting into
// a std::string, decimal texts of numbers, wall-clock time and sleeping, and
// the running statistics and exponential histogram of transfer figures.
//
// Formatting always uses the "C" conventions (a point before decimals),
// whatever locale the GUI toolkit set for the process: these texts end up in
// files, logs and requests.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace velmora {

// printf into a string of any length; never truncates.
std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same over a va_list (which is not consumed: each attempt copies it).
// Gives an empty string when the format itself is invalid.
std::string string_vprintf(const char* format, va_list args);

// What a default-formatted output stream writes: plain decimal for integers,
// 6 significant digits for a double (0.5, 1.23457e+06, 1e+07).
std::string to_string(unsigned long x);
std::string to_string(unsigned int x);
std::string to_string(int x);
std::string to_string(double x);

// Microseconds since the epoch, from the time of day.
std::uint64_t atime_usec();
// The same in seconds.
double atime_sec();
void sleep_sec(unsigned int seconds);

// Running count, sum, minimum and maximum of samples.
class Stats {
public:
  Stats();
  void add_sample(double x);
  // One line: "title: avg=F min=F max=F (N samples)" with F the printf
  // conversion `value_format` (e.g. "%.1f"), or "title: 0 samples".
  void print(std::ostream& out, const std::string& title, const std::string& value_format) const;

  int count() const { return m_count; }
  double sum() const { return m_sum; }
  double min() const { return m_min; }
  double max() const { return m_max; }

private:
  int m_count;
  double m_sum, m_min, m_max;
};

// Histogram with buckets that grow by the same factor: with r = max / min and
// n buckets, bucket i (1..n) covers [min r^((i-1)/n), min r^(i/n)); counter 0
// holds samples below min and counter n + 1 samples at or above max.
class ExpHistogram {
public:
  // Requires min > 0, max > min and nbuckets > 0 (constants of the caller).
  ExpHistogram(double min, double max, int nbuckets);
  // A sample that is not a number has no bucket and is not counted.
  void add_sample(double x);
  // Text of the lower edge of bucket i: F(0.0) for i <= 0, "inf" past the top.
  std::string pos_str(int i, const std::string& value_format) const;
  // One line: "title: [edge] count [edge] count ... [edge]", up to the edge
  // above the last non-empty bucket.
  void print(std::ostream& out, const std::string& title, const std::string& value_format) const;

  int counter(int i) const { return m_counters.at(i); }
  int nbuckets() const { return m_nbuckets; }

private:
  double m_min, m_max;
  int m_nbuckets;
  std::vector<int> m_counters;
};

}  // namespace velmora
