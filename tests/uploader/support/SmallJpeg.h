// Test helper: a small readable JPEG of one colour, without EXIF, written
// with Qt (its folders made first). Header-only, for the QTest programs.
#pragma once

#include <QImage>
#include <QString>

#include <filesystem>
#include <string>

namespace velmora_test {

inline bool write_small_jpeg(std::string const& path, QRgb colour = qRgb(40, 120, 200)) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(colour);
  return image.save(QString::fromStdString(path), "JPEG");
}

}  // namespace velmora_test
