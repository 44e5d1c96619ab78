// Reader of the first link in a GML file: the capture of the first line that
// matches "<url>(.*)</url>" with minimal matching.
#pragma once

#include <QString>

#include <optional>

class GmlParser {
public:
  // The first link of the file at `path`; nothing when the path does not end
  // in ".gml" (case counts), the file cannot be read, or no line holds a link.
  static std::optional<QString> parseGml(const QString& path);
};
