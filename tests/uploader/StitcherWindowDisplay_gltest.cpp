// The panorama display set up while the Show tab has never been shown: once
// the window is shown on that tab, the camera's ranges follow the size the
// layout gave the view.
#include "uploader/StitcherWindow.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>

#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/GlTestMain.h"
#include "uploader/Options.h"
#include "uploader/PanoramaManipulator.h"
#include "uploader/Settings.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"

class StitcherWindowDisplayGlTest : public QObject {
  Q_OBJECT

 private slots:
  void camera_fitted_to_the_laid_out_view() {
    velmora_test::TempDir dir;
    create_settings(QString::fromStdString(dir / "settings.ini"));
    StitcherWindow window;
    VelmoraStitcher& stitcher = *window.m_stitcher;
    // A strip 200 degrees wide and 20 high: its width decides the distance.
    stitcher.m_quadtree_info =
        QuadTreeInfo(vw::BBox2i(800, 800, 2000, 200), vw::Vector2i(3600, 1800), 256, dir / "tiles", "jpg");
    stitcher.m_tile_status_set = std::make_shared<TileStatusSet>(stitcher.m_quadtree_info, 0);
    window.set_stitch_mode(StitcherWindow::STITCH_FINISHED_MODE);
    window.initializePanoramaDisplay();

    window.ui.tabWidget->setCurrentIndex(2);
    window.resize(900, 500);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QOsgWidget* view = window.ui.panoramaDisplay;
    QTRY_VERIFY(view->isVisible());
    const double hfov = view->get_horizontal_fov_in_degrees();
    const double dmax = std::max(window.compute_distance(20, 50), window.compute_distance(200, hfov));
    PanoramaManipulator& camera = *Options::instance()->getOrCreateManipulator();
    QVERIFY2(std::abs(camera._maxDistance - 2 * dmax) < 1e-9,
             qPrintable(QString("%1 for a view of %2 x %3").arg(camera._maxDistance).arg(view->width()).arg(view->height())));
    QVERIFY(std::abs(camera.getDistance() - 0.9 * dmax) < 1e-9);
  }
};

VELMORA_GLTEST_MAIN(StitcherWindowDisplayGlTest)

#include "StitcherWindowDisplay_gltest.moc"
