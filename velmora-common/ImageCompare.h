// Shooting order of picture files from their names.
//
// Numbers inside names compare by value, letters without regard to case, and
// plain counters of four to nine digits compare modulo their wrap (after 9999
// comes 0000 in the middle of a shoot), so a counter that has just wrapped
// sorts after the ones before the wrap. Longer digit runs (time stamps)
// never wrap and compare exactly by value, at any length.
#pragma once

#include <QString>
#include <QStringList>

class ImageCompare {
public:
  // When true, a "-" or "+" directly before a digit belongs to the number.
  bool allow_sign = false;
  // What is compared: 1, the last components of two paths, is the only mode.
  int mode = 1;

  // True when path a sorts before path b (compares the file names only).
  bool operator()(const QString& a, const QString& b) const;

  // True when the name a sorts before the name b.
  bool filename_lessthan(const char* a, const char* b) const;

  // Reads the number that starts at p and moves p past it. wrap is 10 to the
  // number of digits for a plain integer of up to nine digits (leading zeros
  // count), 0 for a longer, signed or fractional number.
  double filename_parse_number(const char*& p, int& wrap) const;
};

// Sorts picture paths into shooting order. The comparison is circular for
// counters spread over a whole wrap, so this uses a merge sort, which only
// ever compares two elements that exist whatever the comparison answers.
void sort_image_paths(QStringList& paths, const ImageCompare& compare = ImageCompare());
