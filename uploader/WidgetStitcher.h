// The stitcher window's picture: an input picture with the image its grid
// cell shows, on which the vignetting analysis marks the edges it judged.
//
// Threads: the marked image (a QImage, usable on any thread) is made from the
// thumbnail and painted under the picture's own recursive mutex, so the stitch
// thread can mark it while the grid draws. Pixmaps belong to the GUI thread
// alone: grid_pixmap() makes the cell's pixmap there, from a 60 x 60 copy of
// the marked image that is scaled again only after a mark, so scrolling a
// large grid costs no rescaling.
#pragma once

#include <QImage>
#include <QPixmap>

#include "velmora-common/StitcherImage.h"

class WidgetStitcherImage : public VelmoraStitcherImage {
public:
  // The side of the square a grid cell's picture fits in.
  static constexpr int cell_picture_size = 60;

  WidgetStitcherImage() = default;
  explicit WidgetStitcherImage(std::filesystem::path filename) : VelmoraStitcherImage(std::move(filename)) {}
  // File name, size, metadata, camera model and thumbnail of the picture;
  // unplaced, no neighbours, no image made yet.
  explicit WidgetStitcherImage(StitcherImage const& picture) : VelmoraStitcherImage(picture) {}
  ~WidgetStitcherImage() override;

  // Makes the marked image from the thumbnail when it is not made yet and the
  // thumbnail is not empty. Any thread.
  void ensure_pixmap_loaded();
  // A copy of the marked image (null while the thumbnail is empty). Any thread.
  QImage marked_thumbnail();
  // The marked image scaled smoothly to fit 60 x 60 with its aspect ratio, as
  // a pixmap; a null pixmap while the thumbnail is empty. GUI thread only.
  QPixmap grid_pixmap();

  // Paints a square of a tenth of the thumbnail's smaller side (rounded up)
  // at the edge or corner (xdir, ydir in -1..1; 0 centres on that axis): green
  // for a trusted pair (kind 1), red for an untrusted one (kind 0). Any
  // thread; the grid shows it when it next draws the cell.
  void mark_edge(int xdir, int ydir, int kind) override;

private:
  // Under m_mutex: the thumbnail as an opaque 32-bit image, with its marks,
  // and how many times it has changed.
  QImage m_marked;
  int m_marked_version = 0;
  // Under m_mutex: the cell-sized copy of m_marked and the version it shows.
  QImage m_scaled;
  int m_scaled_version = -1;
  // GUI thread only: the pixmap of m_scaled and the version it shows.
  QPixmap m_pixmap;
  int m_pixmap_version = -1;
};
