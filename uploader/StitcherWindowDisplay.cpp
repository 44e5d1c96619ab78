// The Show Panorama tab: a new viewer scene over the stitcher's pyramid, and
// the camera fitted to the panorama (pan and tilt limited to its extent,
// zooming in to 100 pixels of the finest level per view height and out to
// twice the distance at which the whole panorama fits).
#include <algorithm>
#include <cmath>

#include <QEvent>

#include <osg/Group>
#include <vw/Core/Log.h>

#include "libupload/AbortHandler.h"
#include "uploader/Options.h"
#include "uploader/PanoramaManipulator.h"
#include "uploader/QOsgWidget.h"
#include "uploader/QuadTreeLOD.h"
#include "uploader/QuadTreeReader.h"
#include "uploader/StitcherWindow.h"
#include "uploader/TileFilter.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {
constexpr double pi = 3.141592653589793;
constexpr double half_pi = 1.5707963267948966;
}  // namespace

double StitcherWindow::compute_distance(double panorama_fov, double view_fov) const {
  const double a = std::min(panorama_fov, view_fov + 180.0);
  const double h = 0.5 * a * pi / 180.0;
  return 1 - std::cos(h) + std::sin(h) / std::tan(view_fov * 0.5 * pi / 180.0);
}

void StitcherWindow::initializePanoramaDisplay() {
  vw::vw_out(vw::DebugMessage, "console") << "Initializing panorama display\n";
  VELMORA_ASSERT(m_stitcher->m_tile_status_set);
  QOsgWidget* view = ui.panoramaDisplay;

  auto reader = std::make_shared<QuadTreeReader>(m_stitcher->m_tile_status_set, false);
  reader->m_label_levels = m_label_levels;
  reader->m_pager = &view->pager();
  reader->m_camera_model = m_stitcher->m_tile_status_set->quadtree_info().compute_camera_model();
  m_quadtree_reader = reader;
  reader->m_filter.add_filter(m_tile_filter);

  QuadTreeInfo const& info = m_stitcher->m_quadtree_info;
  if (m_stitcher->get_notes().empty()) {
    m_stitcher->add_panorama_stats_note(info.m_bounding_box, info.m_projection_size);
    m_stitcher->finish_notes();
  }
  ui.infoLabel->setText(QString::fromStdString(m_stitcher->get_size_info(info.m_bounding_box)));

  osg::ref_ptr<osg::Group> group = new osg::Group;
  osg::ref_ptr<QuadTreeLOD> root = QuadTreeLOD::createLOD(reader, TileIndex(0, 0, 0));
  if (!root)
    vw::vw_out(vw::WarningMessage, "console")
        << "The panorama's root tile " << info.compute_tile_filename(0, 0, 0)
        << " cannot be read: the view stays empty\n";

  fit_camera_to_panorama();
  // A view never shown yet has no size of its own: fit again once it has.
  m_fit_camera_on_resize = !view->isVisible();
  if (m_fit_camera_on_resize) view->installEventFilter(this);

  if (root) group->addChild(root.get());
  view->clearWidget();
  view->setQuadTreeReader(reader);
  view->setSceneData(group.get());
}

void StitcherWindow::fit_camera_to_panorama() {
  QuadTreeInfo const& info = m_stitcher->m_quadtree_info;
  PanoramaManipulator* manipulator = Options::instance()->getOrCreateManipulator();
  QOsgWidget* view = ui.panoramaDisplay;

  double pan0 = 0, tilt0 = 0;
  info.get_center_pan_tilt(pan0, tilt0);
  vw::vw_out(vw::DebugMessage, "console") << "center pan, tilt is " << pan0 << "," << tilt0 << "\n";
  const double c = half_pi - pan0;
  const double t = -tilt0;
  const double panorama_hfov = info.get_horizontal_fov_in_degrees();
  const double panorama_vfov = info.get_vertical_fov_in_degrees();
  const double h = panorama_hfov * pi / 180.0;
  const double v = panorama_vfov * pi / 180.0;
  manipulator->_minPan = c - h / 2;
  manipulator->_maxPan = c + h / 2;
  manipulator->_minTilt = t - v / 2;
  manipulator->_maxTilt = t + v / 2;
  manipulator->setPanTilt(c, t);

  const double view_hfov = view->get_horizontal_fov_in_degrees();
  const double view_vfov = view->get_vertical_fov_in_degrees();
  vw::vw_out(vw::DebugMessage, "console") << "Viewport hfov: " << view_hfov << "\n";
  vw::vw_out(vw::DebugMessage, "console") << "Viewport vfov: " << view_vfov << "\n";

  manipulator->_minDistance = compute_distance(info.get_degrees_per_pixel() * 100.0, view_vfov);
  const double d1 = compute_distance(panorama_vfov, view_vfov);
  const double d2 = compute_distance(panorama_hfov, view_hfov);
  const double dmax = d1 > d2 ? d1 : d2;
  manipulator->_maxDistance = 2.0 * dmax;
  manipulator->setDistance(0.9 * dmax);
}

bool StitcherWindow::eventFilter(QObject* watched, QEvent* event) {
  // Showing a view for the first time can resize it more than once while the
  // layouts settle, so the camera is fitted at every resize until the user
  // first moves it.
  if (watched == ui.panoramaDisplay && m_fit_camera_on_resize) {
    switch (event->type()) {
      case QEvent::Resize:
        if (m_stitcher->m_tile_status_set) fit_camera_to_panorama();
        break;
      case QEvent::MouseButtonPress:
      case QEvent::Wheel:
      case QEvent::KeyPress:
        m_fit_camera_on_resize = false;
        ui.panoramaDisplay->removeEventFilter(this);
        break;
      default:
        break;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}
