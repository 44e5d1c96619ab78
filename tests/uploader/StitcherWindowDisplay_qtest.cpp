// Tests of the panorama display set-up on a window built and not shown: the
// camera-distance rule, the camera ranges fitted to a full sphere and to a
// panorama as tall as the view, the statistics note and size text, and a
// second set-up replacing the first.
#include "uploader/StitcherWindow.h"

#include <QApplication>
#include <QTest>

#include <cmath>
#include <memory>

#include "common/Global.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/TemporarySettings.h"
#include "uploader/Options.h"
#include "uploader/PanoramaManipulator.h"
#include "uploader/QOsgWidget.h"
#include "uploader/QuadTreeReader.h"
#include "uploader/Settings.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

// A window whose stitcher holds a finished pyramid of the given box within
// the projection, shown in a 400 x 300 view (hidden, so nothing is drawn).
struct Shown {
  Shown(vw::BBox2i const& box, vw::Vector2i const& projection) {
    VelmoraStitcher& stitcher = *window.m_stitcher;
    stitcher.m_quadtree_info = QuadTreeInfo(box, projection, 256, dir.path() + "/tiles", "jpg");
    stitcher.m_tile_status_set = std::make_shared<TileStatusSet>(stitcher.m_quadtree_info, 0);
    window.ui.panoramaDisplay->resize(400, 300);
  }
  PanoramaManipulator& camera() { return *Options::instance()->getOrCreateManipulator(); }

  velmora_test::TempDir dir;
  StitcherWindow window;
};

}  // namespace

class StitcherWindowDisplayTest : public QObject {
  Q_OBJECT

  std::unique_ptr<velmora_test::TemporarySettings> m_settings;

 private slots:
  void initTestCase() { m_settings = std::make_unique<velmora_test::TemporarySettings>(); }

  void compute_distance() {
    Shown s(vw::BBox2i(0, 0, 400, 200), vw::Vector2i(4000, 2000));
    StitcherWindow const& w = s.window;
    for (double v : {20.0, 50.0, 63.7, 90.0, 120.0}) {
      QVERIFY(std::abs(w.compute_distance(v, v) - 1.0) < 1e-12);
      QVERIFY(std::abs(w.compute_distance(2 * v, v) - 2.0) < 1e-12);
      QVERIFY(std::abs(w.compute_distance(0, v)) < 1e-12);
    }
    // The whole height of a sphere in a 50-degree view: 1 + 1 / tan(25 degrees).
    QVERIFY(std::abs(w.compute_distance(180, 50) - 3.1445069205095586) < 1e-12);
    // More than the view's angle + 180 degrees counts as that much.
    QCOMPARE(w.compute_distance(360, 50), w.compute_distance(230, 50));
  }

  void full_sphere_ranges() {
    Shown s(vw::BBox2i(0, 0, 4096, 2048), vw::Vector2i(4096, 2048));
    s.window.initializePanoramaDisplay();
    PanoramaManipulator& camera = s.camera();
    QOsgWidget* view = s.window.ui.panoramaDisplay;
    double pan0 = 0, tilt0 = 0;
    s.window.m_stitcher->m_quadtree_info.get_center_pan_tilt(pan0, tilt0);
    const double c = M_PI / 2 - pan0;
    QVERIFY(std::abs(camera._minPan - (c - M_PI)) < 1e-9);
    QVERIFY(std::abs(camera._maxPan - (c + M_PI)) < 1e-9);
    QVERIFY(std::abs(camera._minTilt - (-tilt0 - M_PI / 2)) < 1e-9);
    QVERIFY(std::abs(camera._maxTilt - (-tilt0 + M_PI / 2)) < 1e-9);
    const double hfov = view->get_horizontal_fov_in_degrees();
    const double dmax = std::max(s.window.compute_distance(180, 50), s.window.compute_distance(360, hfov));
    QVERIFY(std::abs(camera._maxDistance - 2 * dmax) < 1e-9);
    QVERIFY(std::abs(camera._minDistance - s.window.compute_distance(100 * 360.0 / 4096, 50)) < 1e-9);
    QVERIFY(std::abs(camera.getDistance() - 0.9 * dmax) < 1e-9);
  }

  void panorama_as_tall_as_the_view() {
    // 0.1 degree per pixel: 30 by 50 degrees in a 50-degree view.
    Shown s(vw::BBox2i(1000, 650, 300, 500), vw::Vector2i(3600, 1800));
    s.window.initializePanoramaDisplay();
    QVERIFY(std::abs(s.camera()._maxDistance - 2.0) < 1e-9);
    QVERIFY(std::abs(s.camera().getDistance() - 0.9) < 1e-9);
  }

  void notes_and_size_text() {
    Shown s(vw::BBox2i(0, 0, 4000, 1000), vw::Vector2i(4000, 2000));
    VelmoraStitcher& stitcher = *s.window.m_stitcher;
    s.window.initializePanoramaDisplay();
    QVERIFY(!stitcher.get_notes().empty());
    QCOMPARE(s.window.ui.infoLabel->text(),
             QString::fromStdString(stitcher.get_size_info(stitcher.m_quadtree_info.m_bounding_box)));
    QVERIFY(s.window.ui.infoLabel->text().endsWith(" megapixels (4000 x 1000 pixels)"));

    stitcher.clear_notes();
    stitcher.add_note(100, "kept\n");
    stitcher.finish_notes();
    s.window.initializePanoramaDisplay();
    QCOMPARE(stitcher.get_notes(), std::string("kept\n"));
  }

  void a_second_set_up_replaces_the_first() {
    Shown s(vw::BBox2i(0, 0, 4096, 2048), vw::Vector2i(4096, 2048));
    s.window.initializePanoramaDisplay();
    std::weak_ptr<QuadTreeReader> first = s.window.m_quadtree_reader;
    s.window.m_label_levels = true;
    s.window.initializePanoramaDisplay();
    QVERIFY(s.window.m_quadtree_reader != first.lock());
    QVERIFY(s.window.m_quadtree_reader->m_label_levels);
    QVERIFY(first.expired());
  }
};

QTEST_MAIN(StitcherWindowDisplayTest)

#include "StitcherWindowDisplay_qtest.moc"
