// Tests of the viewer's OpenGL view, shown under X: a small whole-sphere
// pyramid drawn and read back, refinement on screen, the field of view, the
// status picture, repaint on demand, key, wheel and 3D-mouse input, clearing,
// a missing status picture and destruction while the pager works.
#include "uploader/QOsgWidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QTest>
#include <QWheelEvent>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <osg/Group>
#include <osg/Notify>
#include <osgGA/GUIEventHandler>
#include <osgDB/Registry>
#include <vw/FileIO/ImageIO.h>
#include <vw/Image/ImageView.h>

#include "common/Global.h"
#include "tests/common/support/TempDir.h"
#include "tests/uploader/support/GlTestMain.h"
#include "uploader/Options.h"
#include "uploader/QuadTreeLOD.h"
#include "uploader/QuadTreeReader.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileStatusSet.h"

namespace {

const QColor root_colour(0, 0, 200);
const QColor left_colour(200, 0, 0);
const QColor right_colour(0, 200, 0);

bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
         std::abs(a.blue() - b.blue()) < 24;
}

void write_solid_tile(std::string const& file, QColor colour) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  vw::ImageView<vw::PixelRGB<vw::uint8>> image(256, 256);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      image(x, y) = vw::PixelRGB<vw::uint8>(vw::uint8(colour.red()), vw::uint8(colour.green()),
                                            vw::uint8(colour.blue()));
  vw::write_image(file, image);
}

// A pyramid of the whole sphere (512 x 256: the root and two tiles below it,
// each of one colour) in a 400 x 300 view. With pass2 on, the two lower tiles
// wait for pass 2 until produce().
struct ShownPyramid {
  explicit ShownPyramid(bool pass2 = false, bool initial_mouse_down = false)
      : info(vw::BBox2i(0, 0, 512, 256), vw::Vector2i(512, 256), 256, dir / "tiles", "jpg"),
        set(std::make_shared<TileStatusSet>(info, pass2 ? 1 : 0)),
        reader(std::make_shared<QuadTreeReader>(set)),
        widget(std::make_unique<QOsgWidget>(nullptr, 50.0, initial_mouse_down)) {
    write_solid_tile(info.compute_tile_filename(0, 0, 0), root_colour);
    write_solid_tile(info.compute_tile_filename(0, 0, 1), left_colour);
    write_solid_tile(info.compute_tile_filename(1, 0, 1), right_colour);
    reader->m_pager = &widget->pager();
    PanoramaManipulator* manipulator = Options::instance()->getOrCreateManipulator();
    manipulator->setPanTilt(0.0, 0.0);
    widget->resize(400, 300);
    widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(widget.get()));
    root = new osg::Group;
    root->addChild(QuadTreeLOD::createLOD(reader, TileIndex(0, 0, 0)).get());
    widget->clearWidget();
    widget->setQuadTreeReader(reader);
    widget->setSceneData(root.get());
  }
  QColor centre() { return widget->grabFramebuffer().pixelColor(200, 150); }
  // Lets pass 2 write the lower tiles.
  void produce() {
    TileIndex work;
    while (set->get_work_subtree(work)) set->mark_subtree_done(work);
  }

  velmora_test::TempDir dir;
  QuadTreeInfo info;
  std::shared_ptr<TileStatusSet> set;
  std::shared_ptr<QuadTreeReader> reader;
  std::unique_ptr<QOsgWidget> widget;
  osg::ref_ptr<osg::Group> root;
};

// Sees every event the view hands to its scene (as the scene's event
// callback), before the camera manipulator does.
struct EventRecorder : osgGA::GUIEventHandler {
  bool handle(osgGA::GUIEventAdapter const& ea, osgGA::GUIActionAdapter&, osg::Object*,
              osg::NodeVisitor*) override {
    if (auto const* motion = dynamic_cast<PanoramaEventAdapter const*>(&ea))
      motions.push_back({motion->_kind, motion->_tx, motion->_ty, motion->_tz, motion->_rx, motion->_ry, motion->_rz});
    else if (ea.getEventType() == osgGA::GUIEventAdapter::KEYDOWN)
      keys.push_back(ea.getKey());
    else if (ea.getEventType() == osgGA::GUIEventAdapter::KEYUP)
      keys.push_back(-ea.getKey());
    else if (ea.getEventType() == osgGA::GUIEventAdapter::SCROLL)
      scrolls.push_back(ea.getScrollingMotion());
    return false;
  }
  std::vector<std::vector<int>> motions;  // kind, then translations, then rotations
  std::vector<int> keys;                  // key-up events negative
  std::vector<int> scrolls;
};

// A shown pyramid whose view went idle (the first mouse release came), with
// an event recorder on its scene.
struct IdleView : ShownPyramid {
  IdleView() : ShownPyramid(false, true), recorder(new EventRecorder) {
    QTRY_VERIFY_WITH_TIMEOUT(near(centre(), left_colour) || near(centre(), right_colour), 60000);
    QTest::mouseClick(widget.get(), Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    // Idle once no paint came for 300 ms (a loaded machine may still be
    // merging tiles or composing frames when the release arrives).
    for (long count = -1; count != widget->paint_count();) {
      count = widget->paint_count();
      QTest::qWait(300);
    }
    widget->lightSource()->addEventCallback(recorder.get());
  }
  // Waits past a few ticks of the frame loop.
  static void ticks() { QTest::qWait(100); }
  void wheel(QPoint delta) {
    QWheelEvent event(QPointF(200, 150), widget->mapToGlobal(QPointF(200, 150)), QPoint(), delta, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget.get(), &event);
  }
  osg::ref_ptr<EventRecorder> recorder;
};

// Records what the scene library reports while it is installed.
struct NotifyRecorder : osg::NotifyHandler {
  NotifyRecorder() : previous(osg::getNotifyHandler()) {}
  void notify(osg::NotifySeverity, const char* message) override { messages += message; }
  std::string messages;
  osg::ref_ptr<osg::NotifyHandler> previous;
};

}  // namespace

class QOsgWidgetTest : public QObject {
  Q_OBJECT

 private slots:
  void drawsTheRootThenTheChildrenOnceMerged() {
    ShownPyramid shown(true);
    const QImage image = shown.widget->grabFramebuffer();
    QVERIFY(image.pixelColor(200, 150) != QColor(0, 0, 0));
    QVERIFY2(near(image.pixelColor(200, 150), root_colour), qPrintable(image.pixelColor(200, 150).name()));
    shown.produce();
    QTRY_VERIFY_WITH_TIMEOUT(near(shown.centre(), left_colour) || near(shown.centre(), right_colour), 60000);
  }

  // The scene library checks for GL errors after drawing each frame; the
  // first frame sets up the most state.
  void firstFramesRaiseNoGlError() {
    osg::ref_ptr<NotifyRecorder> recorder = new NotifyRecorder;
    osg::setNotifyHandler(recorder.get());
    {
      ShownPyramid shown;
      QTRY_VERIFY_WITH_TIMEOUT(shown.widget->paint_count() > 2 && shown.centre() != QColor(0, 0, 0), 60000);
    }
    osg::setNotifyHandler(recorder->previous.get());
    QVERIFY2(recorder->messages.find("OpenGL error") == std::string::npos, recorder->messages.c_str());
  }

  void horizontalFovFollowsTheShape() {
    QOsgWidget widget(nullptr, 50.0, false);
    widget.resize(400, 300);
    QCOMPARE(qRound(widget.get_horizontal_fov_in_degrees() * 1000.0), 63742);
    widget.resize(300, 300);
    QCOMPARE(qRound(widget.get_horizontal_fov_in_degrees() * 1000.0), 50000);
    QCOMPARE(widget.get_vertical_fov_in_degrees(), 50.0);
  }

  // The picture is drawn at (6, 3) from the bottom left, over the scene.
  void statusPictureOnlyWhileThePagerWorks() {
    ShownPyramid shown(true);
    QTRY_VERIFY_WITH_TIMEOUT(status_pixels(shown) > 20, 60000);
    shown.produce();
    QTRY_VERIFY_WITH_TIMEOUT(near(shown.centre(), left_colour) || near(shown.centre(), right_colour), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(shown.widget->pager().get_request_status() == QuadTreePager::PAGER_IDLE &&
                                 status_pixels(shown) == 0,
                             60000);
  }

  void repaintsOnlyOnDemandOnceTheMouseWasReleased() {
    ShownPyramid shown(false, true);
    QOsgWidget& widget = *shown.widget;
    // Pressed from the start: every tick repaints.
    const long at_start = widget.paint_count();
    QTRY_VERIFY_WITH_TIMEOUT(widget.paint_count() > at_start + 3, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(near(shown.centre(), left_colour) || near(shown.centre(), right_colour), 60000);
    QTest::mouseClick(&widget, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    QTest::qWait(300);
    const long idle = widget.paint_count();
    QTest::qWait(1000);
    QCOMPARE(widget.paint_count(), idle);

    QWheelEvent wheel(QPointF(200, 150), widget.mapToGlobal(QPointF(200, 150)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&widget, &wheel);
    QVERIFY(widget.paint_count() > idle);

    PanoramaManipulator* manipulator = Options::instance()->getOrCreateManipulator();
    QTest::qWait(100);
    const double pan = manipulator->getPan(), tilt = manipulator->getTilt();
    const double distance = manipulator->getDistance();
    QTest::mousePress(&widget, Qt::MiddleButton, Qt::NoModifier, QPoint(200, 150));
    QTest::mouseMove(&widget, QPoint(260, 190));
    QTest::qWait(50);
    QTest::mouseMove(&widget, QPoint(300, 220));
    QTest::mouseRelease(&widget, Qt::MiddleButton, Qt::NoModifier, QPoint(300, 220));
    QTest::qWait(200);
    QCOMPARE(manipulator->getPan(), pan);
    QCOMPARE(manipulator->getTilt(), tilt);
    QCOMPARE(manipulator->getDistance(), distance);
  }

  // The view takes no keyboard focus. Keys given to it directly: a release is
  // a second key-down, so space (the manipulator's home) repaints; a key the
  // manipulator ignores repaints nothing. (Qt composes a GL widget's frames
  // itself: while the previous frame is still being composed it defers a
  // repaint, and two deferred repaints become one paint, so the count of
  // paints for the two presses is one or two.)
  void keyReleaseIsASecondKeyPress() {
    IdleView view;
    QOsgWidget& widget = *view.widget;
    QCOMPARE(widget.focusPolicy(), Qt::NoFocus);
    const long before = widget.paint_count();
    QTest::keyClick(&widget, Qt::Key_Space);
    view.ticks();
    QCOMPARE(view.recorder->keys, (std::vector<int>{Qt::Key_Space, Qt::Key_Space}));
    const long after_space = widget.paint_count();
    QVERIFY2(after_space == before + 1 || after_space == before + 2, qPrintable(QString::number(after_space - before)));
    QTest::keyClick(&widget, Qt::Key_A);
    view.ticks();
    QCOMPARE(view.recorder->keys.size(), 4u);
    QCOMPARE(view.recorder->keys[2], int(Qt::Key_A));
    QCOMPARE(view.recorder->keys[3], int(Qt::Key_A));
    QCOMPARE(widget.paint_count(), after_space);
  }

  // A wheel turn repaints at once, before the manipulator sees the scroll
  // (unless Qt defers the repaint while it still composes the previous frame:
  // then the paint follows within the next events); a horizontal turn scrolls
  // left or right, which leaves the distance as it was; no turn queues
  // nothing but still repaints.
  void wheelScrollsAndRepaintsAtOnce() {
    IdleView view;
    QOsgWidget& widget = *view.widget;
    PanoramaManipulator* manipulator = Options::instance()->getOrCreateManipulator();
    const double saved_min = manipulator->_minDistance, saved_max = manipulator->_maxDistance;
    manipulator->_minDistance = 0.5;  // room to zoom either way
    manipulator->_maxDistance = 4.0;
    using Motion = osgGA::GUIEventAdapter::ScrollingMotion;
    struct Case {
      QPoint delta;
      std::vector<int> scrolls;
      int distance;  // -1 closer, 0 same, 1 farther
    };
    const Case cases[] = {
        {QPoint(120, 0), {Motion::SCROLL_LEFT}, 0},
        {QPoint(-120, 0), {Motion::SCROLL_RIGHT}, 0},
        {QPoint(0, 0), {}, 0},
        {QPoint(0, 120), {Motion::SCROLL_UP}, -1},
        {QPoint(0, -120), {Motion::SCROLL_DOWN}, 1},
    };
    for (Case const& c : cases) {
      view.recorder->scrolls.clear();
      const double distance = manipulator->getDistance();
      const long before = widget.paint_count();
      view.wheel(c.delta);
      if (widget.paint_count() == before + 1)
        QCOMPARE(manipulator->getDistance(), distance);  // not yet applied
      else
        QTRY_VERIFY_WITH_TIMEOUT(widget.paint_count() > before, 10000);
      view.ticks();
      QCOMPARE(view.recorder->scrolls, c.scrolls);
      const double after = manipulator->getDistance();
      QCOMPARE(after < distance ? -1 : after > distance ? 1 : 0, c.distance);
    }
    manipulator->_minDistance = saved_min;
    manipulator->_maxDistance = saved_max;
    manipulator->setDistance(saved_max);
  }

  // The 3D mouse's events (user types 0 and 1): handled by the view and
  // queued as the adapter, translations and rotations in their places; the
  // camera does not move and nothing repaints.
  void spaceMouseEventsAreQueuedForTheScene() {
    IdleView view;
    QOsgWidget& widget = *view.widget;
    PanoramaManipulator* manipulator = Options::instance()->getOrCreateManipulator();
    const double pan = manipulator->getPan(), tilt = manipulator->getTilt();
    const long before = widget.paint_count();
    SpaceMotionEvent motion(1, 2, 3, 4, 5, 6);
    QVERIFY(QApplication::sendEvent(&widget, &motion));
    QEvent button(SpaceMotionEvent::button_event_type);
    QVERIFY(QApplication::sendEvent(&widget, &button));
    view.ticks();
    QCOMPARE(view.recorder->motions,
             (std::vector<std::vector<int>>{{0, 4, 5, 6, 1, 2, 3}, {2, 0, 0, 0, 0, 0, 0}}));
    QCOMPARE(manipulator->getPan(), pan);
    QCOMPARE(manipulator->getTilt(), tilt);
    QCOMPARE(widget.paint_count(), before);
  }

  void clearingAnEmptyWidgetLeavesItEmpty() {
    QOsgWidget widget(nullptr, 50.0, false);
    osgDB::Options const* before = osgDB::Registry::instance()->getOptions();
    widget.clearWidget();
    QCOMPARE(widget.lightSource()->getNumChildren(), 0u);
    QVERIFY(osgDB::Registry::instance()->getOptions());
    QVERIFY(osgDB::Registry::instance()->getOptions() != before);
  }

  void missingStatusPictureMakesTheConstructorThrow() {
    velmora_test::TempDir empty;
    const QByteArray saved = qgetenv("VELMORA_RESOURCES");
    qputenv("VELMORA_RESOURCES", QByteArray::fromStdString(empty / "resources"));
    bool thrown = false;
    try {
      QOsgWidget widget(nullptr, 50.0, false);
    } catch (std::exception const&) {
      thrown = true;
    }
    if (saved.isEmpty())
      qunsetenv("VELMORA_RESOURCES");
    else
      qputenv("VELMORA_RESOURCES", saved);
    QVERIFY(thrown);
    QVERIFY(global::unexpected_exception_text().find("can't find " + (empty / "resources") + "/textpix/") !=
            std::string::npos);
  }

  void destroyingWhileRefiningReturnsPromptly() {
    ShownPyramid shown(true, true);
    QTRY_VERIFY_WITH_TIMEOUT(shown.widget->pager().get_request_status() == QuadTreePager::PAGER_REFINING, 60000);
    QElapsedTimer clock;
    clock.start();
    shown.widget.reset();
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
  }

 private:
  // Pixels of the (yellow) status picture in its corner.
  static int status_pixels(ShownPyramid& shown) {
    const QImage image = shown.widget->grabFramebuffer();
    int n = 0;
    for (int y = image.height() - 3 - 20; y < image.height() - 3; ++y)
      for (int x = 6; x < 6 + 66; ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.red() > 150 && c.green() > 150 && c.blue() < 100) ++n;
      }
    return n;
  }
};

VELMORA_GLTEST_MAIN(QOsgWidgetTest)

#include "QOsgWidget_gltest.moc"
