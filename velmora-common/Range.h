// A closed interval of values that grows to take in every value it is shown:
// the overlap figures of the panorama's notes collect their lowest and
// highest percentages this way.
#pragma once

template <class T>
struct Range {
  Range() = default;
  Range(T min_value, T max_value) : min(min_value), max(max_value) {}

  // Lowers min to v when v is smaller, raises max to v when it is larger.
  // A start of (large, small), such as (100, 0), so becomes (v, v) at the
  // first value; a NaN changes nothing.
  void widen(T v) {
    if (v < min) min = v;
    if (v > max) max = v;
  }

  T min{};
  T max{};
};
