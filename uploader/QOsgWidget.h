// The panorama viewer's OpenGL view: a Qt OpenGL widget hosting a scene view
// with its camera, global state and one light source under which the scene
// hangs, an event queue fed from Qt's input events, and the tile-paging
// thread. A 16 ms timer hands queued input to the scene and to the camera
// manipulator and repaints only while a mouse button is held or the pager
// asked for continuous update; each repaint merges finished tiles, draws the
// scene and the pager's status picture, and drops one expired refinement.
//
// Everything runs in the GUI thread except requestContinuousUpdate(true),
// which the pager thread calls.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <QEvent>
#include <QOpenGLWidget>

#include <osg/FrameStamp>
#include <osg/LightSource>
#include <osg/StateSet>
#include <osg/Timer>
#include <osg/ref_ptr>
#include <osgGA/EventQueue>
#include <osgGA/EventVisitor>
#include <osgGA/GUIActionAdapter>
#include <osgGA/GUIEventAdapter>
#include <osgGA/GUIEventHandler>
#include <osgGA/KeySwitchMatrixManipulator>
#include <osgUtil/SceneView>

#include <vw/Image/ImageView.h>
#include <vw/Image/PixelTypes.h>

#include "uploader/QuadTreePager.h"

class QTimer;
class QuadTreeReader;

using TextpixImage = vw::ImageView<vw::PixelRGBA<vw::uint8>>;

// The status picture name + ".png" of the textpix folder as RGBA, bottom row
// first (as glDrawPixels wants it). A picture that cannot be read is recorded
// with the unexpected-exception report ("can't find " + path) and rethrown.
TextpixImage read_textpix_image(std::string const& name);

// An event of the 3D mouse: kind 0 carries three translations and three
// rotations, kind 2 none. Nothing produces these yet.
class PanoramaEventAdapter : public osgGA::GUIEventAdapter {
 public:
  int _tx = 0, _ty = 0, _tz = 0;
  int _rx = 0, _ry = 0, _rz = 0;
  int _kind = 0;

 protected:
  ~PanoramaEventAdapter() override;
};

// The Qt event that would carry a 3D mouse motion (type motion_event_type):
// rotations then translations.
class SpaceMotionEvent : public QEvent {
 public:
  SpaceMotionEvent(int rx, int ry, int rz, int tx, int ty, int tz)
      : QEvent(motion_event_type), _rx(rx), _ry(ry), _rz(rz), _tx(tx), _ty(ty), _tz(tz) {}
  static constexpr QEvent::Type motion_event_type = QEvent::User;
  static constexpr QEvent::Type button_event_type = QEvent::Type(QEvent::User + 1);
  int _rx, _ry, _rz, _tx, _ty, _tz;
};

class QOsgWidget : public QOpenGLWidget, public osgGA::GUIActionAdapter {
  Q_OBJECT

 public:
  // Fixed-function drawing needs a compatibility context: call before the
  // application object is built.
  static void set_default_surface_format();

  static osg::Timer osgTimer;
  static osg::Timer_t initialTick;

  // Throws when a status picture cannot be read. The defaults are the
  // stitcher window's view, which its form builds with the parent only.
  explicit QOsgWidget(QWidget* parent = nullptr, double verticalFovDegrees = 50.0,
                      bool initialMouseButtonDown = true);
  ~QOsgWidget() override;

  double get_vertical_fov_in_degrees() const { return _verticalFov; }
  double get_horizontal_fov_in_degrees() const;

  // Keeps the reader alive while its scene is shown; the pager serves only
  // its requests from now on.
  void setQuadTreeReader(std::shared_ptr<QuadTreeReader> reader);
  // Removes the scene shown (and the pager's pending work of it).
  void clearWidget();

  int addCameraManipulator(osgGA::CameraManipulator* m);
  void enableWireFrame(bool on);
  QTimer* timera();
  float qtMouseXToOsg(int x) const { return float(x) / float(width()); }
  float qtMouseYToOsg(int y) const { return float(height() - y) / float(height()); }
  void init() {}
  void SetUp() {}

  QuadTreePager& pager() { return _pager; }
  osgUtil::SceneView* sceneView() { return _sceneView.get(); }
  osg::LightSource* lightSource() { return _lightSource.get(); }
  // Repaints so far (for tests and benchmarks).
  long paint_count() const { return _paintCount; }

  // osgGA::GUIActionAdapter
  void requestRedraw() override;
  void requestContinuousUpdate(bool needed) override { _continuousUpdate = needed; }
  void requestWarpPointer(float x, float y) override;

 public slots:
  void setSceneData(osg::Node* scene);

 protected slots:
  void doIdleAnimationFrame();

 protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;

  void display_pager_status(osgUtil::SceneView* sceneView, QuadTreePager::RequestStatus status);

 private:
  bool has_context() const;

  double _verticalFov;
  QTimer* _timer = nullptr;
  QuadTreePager _pager;
  std::shared_ptr<QuadTreeReader> _quadTreeReader;
  osg::ref_ptr<osgGA::EventQueue> _eventQueue;
  osg::ref_ptr<osgUtil::SceneView> _sceneView;
  osg::ref_ptr<osg::Node> _sceneData;
  osg::ref_ptr<osg::LightSource> _lightSource;
  osg::ref_ptr<osg::FrameStamp> _frameStamp;
  osg::ref_ptr<osg::StateSet> _globalStateSet;
  osg::ref_ptr<osgGA::EventVisitor> _eventVisitor;
  osg::ref_ptr<osgGA::KeySwitchMatrixManipulator> _cameraManipulator;
  std::list<osg::ref_ptr<osgGA::GUIEventHandler>> _eventHandlers;
  bool _mouseButtonDown;
  std::atomic<bool> _continuousUpdate{false};
  std::map<std::string, TextpixImage> _statusImages;
  long _paintCount = 0;
};
