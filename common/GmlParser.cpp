// Reader of the first link in a GML file.
#include "common/GmlParser.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextStream>

std::optional<QString> GmlParser::parseGml(const QString& path) {
  if (!path.endsWith(QStringLiteral(".gml"), Qt::CaseSensitive)) return std::nullopt;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
  // Minimal matching: the capture stops at the first closing tag.
  static const QRegularExpression link(QStringLiteral("<url>(.*?)</url>"));
  QTextStream in(&file);
  QString line;
  while (in.readLineInto(&line)) {
    const QRegularExpressionMatch match = link.match(line);
    if (match.hasMatch()) return match.captured(1);
  }
  return std::nullopt;
}
