// The stitcher window's picture: see WidgetStitcher.h.
#include "uploader/WidgetStitcher.h"

#include <QCoreApplication>
#include <QThread>
#include <vw/Core/Stopwatch.h>

#include <algorithm>
#include <mutex>

#include "common/AbortHandler.h"

WidgetStitcherImage::~WidgetStitcherImage() = default;

// The image is built only once: rebuilding it would erase the marks. While the thumbnail is empty,
// it stays null and the build is retried on the next call. The mutex is recursive because the
// other methods already hold it when they call this.
void WidgetStitcherImage::ensure_pixmap_loaded() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_marked.isNull() || m_thumbnail.cols() == 0 || m_thumbnail.rows() == 0) return;
  vw::ScopedWatch watch("WidgetStitcherImage::ensure_pixmap_loaded");
  QImage image(m_thumbnail.cols(), m_thumbnail.rows(), QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      auto const& p = m_thumbnail(x, y);
      // qRgb sets alpha to 255, so the image is opaque.
      line[x] = qRgb(p.r(), p.g(), p.b());
    }
  }
  m_marked = image;
  // The version bump tells grid_pixmap that its scaled copy is stale.
  ++m_marked_version;
}

QImage WidgetStitcherImage::marked_thumbnail() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  ensure_pixmap_loaded();
  return m_marked;
}

QPixmap WidgetStitcherImage::grid_pixmap() {
  // QPixmap may only be created on the GUI thread.
  VELMORA_ASSERT(QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread());
  QImage scaled;
  int version;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ensure_pixmap_loaded();
    if (m_marked.isNull()) return QPixmap();
    // Rescales only when a build or a mark has happened since the last scaling.
    if (m_scaled_version != m_marked_version) {
      m_scaled = m_marked.scaled(cell_picture_size, cell_picture_size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      m_scaled_version = m_marked_version;
    }
    scaled = m_scaled;
    version = m_scaled_version;
  }
  // The pixmap is converted outside the lock so the stitch thread can keep marking. m_pixmap and
  // m_pixmap_version are touched only on the GUI thread.
  if (m_pixmap_version != version) {
    m_pixmap = QPixmap::fromImage(scaled);
    m_pixmap_version = version;
  }
  return m_pixmap;
}

void WidgetStitcherImage::mark_edge(int xdir, int ydir, int kind) {
  VELMORA_ASSERT(kind == 0 || kind == 1);
  VELMORA_ASSERT(xdir >= -1 && xdir <= 1 && ydir >= -1 && ydir <= 1);
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  ensure_pixmap_loaded();
  int const w = m_marked.width();
  int const h = m_marked.height();
  // The smaller side is divided by ten, rounding up: 95 gives 10 and 5 gives 1. A null image gives
  // 0, and nothing is painted.
  int const side = (std::min(w, h) + 9) / 10;
  if (side == 0) return;
  // xdir -1, 0 and 1 give 0, (w - side) / 2 and w - side. For example, w = 95 and side = 10 give
  // 0, 42 and 85, so the square always lies inside the image.
  int const x0 = (w - side) * (xdir + 1) / 2;
  int const y0 = (h - side) * (ydir + 1) / 2;
  QRgb const colour = kind == 1 ? qRgb(0, 255, 0) : qRgb(255, 0, 0);
  for (int y = y0; y < y0 + side; ++y) {
    auto* line = reinterpret_cast<QRgb*>(m_marked.scanLine(y));
    std::fill(line + x0, line + x0 + side, colour);
  }
  // Makes the next grid_pixmap rescale, so the new mark appears in the cell.
  ++m_marked_version;
}
