#include "velmora-common/ImageCompare.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/AbortHandler.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counters have at most nine digits; longer numbers (time stamps, serial
// numbers) do not wrap, and their values exceed what wrap and a double hold.
constexpr int kMaxCounterDigits = 9;

bool all_digits(const char* begin, const char* end) {
  for (const char* p = begin; p != end; ++p)
    if (!is_digit(*p)) return false;
  return begin != end;
}

// Compares two plain digit runs by value, exactly at any length: -1, 0 or 1.
int compare_digit_runs(const char* a, const char* a_end, const char* b, const char* b_end) {
  while (a + 1 < a_end && *a == '0') ++a;
  while (b + 1 < b_end && *b == '0') ++b;
  if (a_end - a != b_end - b) return a_end - a < b_end - b ? -1 : 1;
  for (; a != a_end; ++a, ++b)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}

// The last component of a path the way the project's path helpers name it:
// "x/" has the file name ".".
std::string last_component(const std::string& path) {
  if (path.empty()) return path;
  if (path.back() == '/') return path.size() == 1 ? std::string("/") : std::string(".");
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ImageCompare::operator()(const QString& a, const QString& b) const {
  VELMORA_ASSERT(mode == 1);  // the only mode there is
  const std::string na = last_component(a.toStdString());
  const std::string nb = last_component(b.toStdString());
  return filename_lessthan(na.c_str(), nb.c_str());
}

double ImageCompare::filename_parse_number(const char*& p, int& wrap) const {
  wrap = 1;
  bool sign = false;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    sign = true;
    negative = *p == '-';
    ++p;
  }
  double value = 0;
  int digits = 0;
  for (; is_digit(*p); ++p, ++digits) {
    value = value * 10 + (*p - '0');
    if (digits < kMaxCounterDigits) wrap *= 10;
  }
  if (digits > kMaxCounterDigits) wrap = 0;
  if (p[0] == '.' && is_digit(p[1])) {
    ++p;
    double scale = 0.1;
    for (; is_digit(*p); ++p, scale /= 10) value += (*p - '0') * scale;
    wrap = 0;
  } else if (sign) {
    wrap = 0;
  }
  return negative ? -value : value;
}

bool ImageCompare::filename_lessthan(const char* a, const char* b) const {
  auto starts_number = [this](const char* p) {
    return is_digit(p[0]) || (allow_sign && (p[0] == '-' || p[0] == '+') && is_digit(p[1]));
  };
  for (;;) {
    if (starts_number(a) && starts_number(b)) {
      int wa = 0, wb = 0;
      const char* const a_start = a;
      const char* const b_start = b;
      const double va = filename_parse_number(a, wa);
      const double vb = filename_parse_number(b, wb);
      if (all_digits(a_start, a) && all_digits(b_start, b) &&
          std::max(a - a_start, b - b_start) > kMaxCounterDigits) {
        if (const int order = compare_digit_runs(a_start, a, b_start, b)) return order < 0;
      } else if (wa == wb && wa > 1000) {
        const double w = wa;
        double d = vb - va;
        if (d >= w / 2) {
          d -= w;
        } else if (d < -w / 2) {
          d += w;
        }
        if (d > 0) return true;
        if (d < 0) return false;
      } else {
        if (va < vb) return true;
        if (va > vb) return false;
      }
      continue;
    }
    auto upper = [](char c) -> signed char {
      return static_cast<signed char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    };
    const signed char ca = upper(*a);
    const signed char cb = upper(*b);
    if (ca < cb) return true;
    if (ca > cb) return false;
    if (ca == 0) return false;  // end of both names: equivalent
    ++a;
    ++b;
  }
}

void sort_image_paths(QStringList& paths, const ImageCompare& compare) {
  // Bottom-up merge sort: stable, and every comparison is between two
  // existing elements, so a circular comparison cannot make it read past the
  // list (std::sort may, and has undefined behaviour).
  std::vector<QString> from(paths.begin(), paths.end());
  std::vector<QString> to(from.size());
  const std::size_t n = from.size();
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) to[k++] = compare(from[j], from[i]) ? from[j++] : from[i++];
      while (i < mid) to[k++] = from[i++];
      while (j < hi) to[k++] = from[j++];
    }
    from.swap(to);
  }
  paths = QStringList(from.begin(), from.end());
}
