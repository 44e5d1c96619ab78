/*
 * Draws a scene-graph view with the osg libraries inside a Qt OpenGL widget, with a quad-tree
 * pager streaming tiles into it. Qt mouse, wheel, key and space-motion events are only queued on
 * an osgGA event queue. A 16 ms timer drains that queue through the scene's event visitor and the
 * registered handlers, sets the camera from the manipulator, and repaints while a button is down
 * or continuous update is on. Each paint advances the frame stamp, merges pager data, updates,
 * culls and draws, rebinds the widget's framebuffer object and overlays the pager's status
 * picture. The destructor stops the pager and timer before releasing GL objects in the widget's
 * context.
 */
#include "uploader/QOsgWidget.h"

#include <cmath>
#include <utility>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>
#include <QTimer>
#include <QWheelEvent>

#include <osg/AlphaFunc>
#include <osg/DisplaySettings>
#include <osg/GL>
#include <osg/Light>
#include <osg/PolygonMode>
#include <osgDB/Options>
#include <osgDB/Registry>

#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>

#include "common/AbortHandler.h"
#include "common/Global.h"
#include "uploader/Options.h"
#include "uploader/QuadTreeReader.h"
#include "velmora-common/Paths.h"

#ifndef GL_FRAMEBUFFER_BINDING
#define GL_FRAMEBUFFER_BINDING 0x8CA6
#endif

// Shared by every widget: event and frame times are seconds since this static initialisation, not
// since a widget was made.
osg::Timer QOsgWidget::osgTimer;
osg::Timer_t QOsgWidget::initialTick = QOsgWidget::osgTimer.tick();

PanoramaEventAdapter::~PanoramaEventAdapter() = default;

// Status pictures come from PNG files in the textpix folder; a missing or unreadable file is
// reported and the exception rethrown.
TextpixImage read_textpix_image(std::string const& name) {
  const std::string path = get_textpix_folder() + "/" + name + ".png";
  TextpixImage image;
  try {
    vw::read_image(image, path);
  } catch (std::exception const& e) {
    global::unexpected_exception(e, __FILE__, __LINE__, ("can't find " + path).c_str());
    throw;
  }
  // Rows are swapped top for bottom because glDrawPixels fills rows upward from the raster
  // position; with 5 rows, 0 swaps with 4 and 1 with 3, and row 2 stays.
  const int rows = image.rows();
  for (int i = 0; i < rows / 2; ++i)
    for (int x = 0; x < image.cols(); ++x) std::swap(image(x, i), image(x, rows - 1 - i));
  vw::vw_out(vw::DebugMessage, "console") << path << " is " << image.cols() << "x" << rows << " pixels"
                                          << std::endl;
  return image;
}

// The fixed-function calls used here (glPushAttrib, glDrawPixels, glColorMaterial) need a
// compatibility profile. The default format affects only contexts made after this call, so it must
// run before these widgets are created.
void QOsgWidget::set_default_surface_format() {
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setVersion(2, 1);
  format.setProfile(QSurfaceFormat::CompatibilityProfile);
  format.setDepthBufferSize(24);
  QSurfaceFormat::setDefaultFormat(format);
}

QOsgWidget::QOsgWidget(QWidget* parent, double verticalFovDegrees, bool initialMouseButtonDown)
    : QOpenGLWidget(parent), _verticalFov(verticalFovDegrees), _mouseButtonDown(initialMouseButtonDown) {
  _pager.setGUIActionAdapter(this);
  _sceneView = new osgUtil::SceneView(osg::DisplaySettings::instance().get());

  _eventQueue = new osgGA::EventQueue(osgGA::GUIEventAdapter::Y_INCREASING_UPWARDS);
  _eventQueue->setStartTick(initialTick);
  // The handlers queue positions already normalised to [0, 1].
  _eventQueue->getCurrentEventState()->setInputRange(0.0f, 0.0f, 1.0f, 1.0f);

  _globalStateSet = new osg::StateSet;
  _globalStateSet->setGlobalDefaults();
  // Fragments with alpha 0 are discarded, so transparent parts of a tile leave what lies behind
  // them.
  _globalStateSet->setMode(GL_DEPTH_TEST, osg::StateAttribute::ON);
  _globalStateSet->setAttributeAndModes(new osg::AlphaFunc(osg::AlphaFunc::GREATER, 0.0f),
                                        osg::StateAttribute::ON);
  _globalStateSet->setMode(GL_LIGHTING, osg::StateAttribute::ON);

  _lightSource = new osg::LightSource;
  // The light source is the scene view's root. setSceneData adds scenes beneath it, so the light
  // reaches all of them, and clearWidget empties the view by removing its children.
  _sceneView->setSceneData(_lightSource.get());
  _lightSource->setLight(new osg::Light(0));
  _lightSource->setReferenceFrame(osg::LightSource::RELATIVE_RF);
  _lightSource->setLocalStateSetModes(osg::StateAttribute::ON);

  _frameStamp = new osg::FrameStamp;

  // When no context exists yet, initializeGL returns at once; Qt calls it again once the widget's
  // context is made.
  initializeGL();

  _sceneView->setDefaults(osgUtil::SceneView::STANDARD_SETTINGS);
  _sceneView->getCamera()->setClearColor(osg::Vec4(0.0f, 0.0f, 0.0f, 0.0f));
  // The scene view starts out drawing to GL_BACK, a buffer of the window's
  // own framebuffer: with the widget's framebuffer object bound, its first
  // glDrawBuffer/glReadBuffer(GL_BACK) is an invalid operation. Name the
  // object's colour attachment instead.
  _sceneView->getCamera()->setDrawBuffer(GL_COLOR_ATTACHMENT0);
  _sceneView->getCamera()->setReadBuffer(GL_COLOR_ATTACHMENT0);
  _sceneView->setFrameStamp(_frameStamp.get());
  _sceneView->setGlobalStateSet(_globalStateSet.get());

  _eventVisitor = new osgGA::EventVisitor;
  _eventVisitor->setActionAdapter(this);

  // The manipulator from Options becomes number 0 of a key-switch manipulator; its node is the
  // light source, the root that scenes are added under.
  addCameraManipulator(Options::instance()->getOrCreateManipulator());
  if (_cameraManipulator->getCurrentMatrixManipulator())
    _cameraManipulator->setNode(_lightSource.get());

  // Idle frames run every 16 ms, about 60 per second.
  timera()->start(16);
  _pager.start();

  // On a failure the members above are released in the usual order.
  try {
    _statusImages["refining"] = read_textpix_image("refining");
    _statusImages["loading"] = read_textpix_image("loading");
  } catch (...) {
    _pager.stop();
    _pager.setGUIActionAdapter(nullptr);
    throw;
  }
}

QOsgWidget::~QOsgWidget() {
  // The pager is stopped and detached and the timer stopped first, so no pager call or idle frame
  // reaches a widget that is being destroyed.
  _pager.stop();
  _pager.setGUIActionAdapter(nullptr);
  if (_timer) _timer->stop();
  // The scene view's GL objects belong to this widget's context (none when
  // the widget never drew: osg sets up its state for a context at the first
  // draw, and flushing a context it never drew in crashes, as when a view
  // shown only behind another tab goes at the end of an unattended upload).
  const bool current = has_context() && _paintCount > 0;
  if (current) makeCurrent();
  _sceneView->releaseAllGLObjects();
  if (current) {
    _sceneView->flushAllDeletedGLObjects();
    doneCurrent();
  }
  // The osg registry is global, so its object cache is emptied whenever any of these widgets is
  // destroyed.
  osgDB::Registry::instance()->clearObjectCache();
}

bool QOsgWidget::has_context() const { return context() && context()->isValid(); }

// The frustum is the same in both directions, with distance to the image plane d = (h/2)/tan(v/2).
// Example: a vertical 60 degrees on 800x600 gives d ≈ 519.6 and 2·atan(400/519.6) ≈ 75.2 degrees.
double QOsgWidget::get_horizontal_fov_in_degrees() const {
  const double v = osg::DegreesToRadians(_verticalFov);
  const double w = width(), h = height();
  return osg::RadiansToDegrees(2.0 * std::atan((w / 2.0) / ((h / 2.0) / std::tan(v / 2.0))));
}

// The widget keeps its own shared reference in _quadTreeReader as well as handing the reader to
// the pager; clearWidget detaches it only from the pager.
void QOsgWidget::setQuadTreeReader(std::shared_ptr<QuadTreeReader> reader) {
  _quadTreeReader = std::move(reader);
  _pager.setQuadTreeReader(_quadTreeReader);
}

void QOsgWidget::clearWidget() {
  // Every scene under the light source is removed and the pager gets no reader. The registry's
  // options are replaced by a shallow clone: a new options object with the same settings.
  _lightSource->removeChildren(0, _lightSource->getNumChildren());
  _pager.setQuadTreeReader(nullptr);
  osgDB::Registry* registry = osgDB::Registry::instance();
  if (osgDB::Options* options = registry->getOptions())
    registry->setOptions(static_cast<osgDB::Options*>(options->clone(osg::CopyOp::SHALLOW_COPY)));
}

void QOsgWidget::setSceneData(osg::Node* scene) {
  // A null scene leaves the current scene and camera as they are.
  if (!scene) {
    vw::vw_out(vw::DebugMessage, "console")
        << "QOsgWidget::setSceneData -- We have a real problem here .. probably about to crash" << std::endl;
    return;  // nothing to show
  }
  _sceneData = scene;
  _lightSource->addChild(scene);
  // The bound is computed first so that home() can place the camera to frame the new scene.
  scene->getBound();
  if (_cameraManipulator) _cameraManipulator->home(*_eventQueue->createEvent(), *this);
}

int QOsgWidget::addCameraManipulator(osgGA::CameraManipulator* m) {
  // A null manipulator adds nothing and returns 0xfffff instead of a number.
  if (!m) return 0xfffff;
  // The first call makes the key-switch manipulator and registers it as an event handler; each
  // manipulator gets the next number, the first 0.
  if (!_cameraManipulator) {
    _cameraManipulator = new osgGA::KeySwitchMatrixManipulator;
    _eventHandlers.push_back(_cameraManipulator.get());
  }
  const int number = int(_cameraManipulator->getNumMatrixManipulators());
  _cameraManipulator->addNumberedMatrixManipulator(m);
  return number;
}

void QOsgWidget::enableWireFrame(bool on) {
  if (!_sceneData) return;
  osg::ref_ptr<osg::StateSet> state = new osg::StateSet;
  // OVERRIDE makes this polygon mode win over any set lower in the scene; the new state set
  // replaces whatever state set the scene root had.
  state->setAttributeAndModes(
      new osg::PolygonMode(osg::PolygonMode::FRONT_AND_BACK, on ? osg::PolygonMode::LINE : osg::PolygonMode::FILL),
      osg::StateAttribute::ON | osg::StateAttribute::OVERRIDE);
  _sceneData->setStateSet(state.get());
}

// The timer is made on first use with this widget as its QObject parent, so Qt deletes it with the
// widget; every call also logs.
QTimer* QOsgWidget::timera() {
  vw::vw_out(vw::DebugMessage, "console") << "timer" << std::endl;
  if (!_timer) {
    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, &QOsgWidget::doIdleAnimationFrame);
  }
  return _timer;
}

// repaint() paints at once instead of scheduling an update.
void QOsgWidget::requestRedraw() { repaint(); }

// Only logs; the pointer is never moved.
void QOsgWidget::requestWarpPointer(float x, float y) {
  vw::vw_out(vw::DebugMessage, "console") << "requestWarpPointer called " << x << " " << y << std::endl;
}

void QOsgWidget::doIdleAnimationFrame() {
  osgGA::EventQueue::Events events;
  _eventQueue->takeEvents(events);
  // Each event goes first to the scene's nodes through the event visitor. Only when none marks it
  // handled do the widget's handlers get it, in registration order, until one returns true.
  for (osg::ref_ptr<osgGA::Event> const& event : events) {
    osgGA::GUIEventAdapter* ea = event->asGUIEventAdapter();
    if (!ea) continue;
    _eventVisitor->reset();
    _eventVisitor->addEvent(ea);
    _sceneView->getSceneData()->accept(*_eventVisitor);
    if (ea->getHandled()) continue;
    for (osg::ref_ptr<osgGA::GUIEventHandler> const& handler : _eventHandlers)
      if (handler->handle(*ea, *this, nullptr, nullptr)) break;
  }
  if (_cameraManipulator && _cameraManipulator->getCurrentMatrixManipulator()) {
    // After every batch of events the camera takes the manipulator's inverse matrix as its view
    // matrix.
    _sceneView->getCamera()->setViewMatrix(_cameraManipulator->getCurrentMatrixManipulator()->getInverseMatrix());
    _sceneView->getCamera()->dirtyBound();
  }
  // Without a held button or continuous update, camera changes from events wait for a paint from
  // another cause, such as a wheel event.
  if (_mouseButtonDown || _continuousUpdate) repaint();
}

namespace {
// osg numbers the buttons 1, 2 and 3; 0 marks a button with no mapping, which the press and
// release handlers do not queue.
int button_number(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton: return 1;
    case Qt::MiddleButton: return 2;
    case Qt::RightButton: return 3;
    default: return 0;
  }
}
}  // namespace

bool QOsgWidget::event(QEvent* event) {
  // Space-motion events become PanoramaEventAdapter events on the queue and are marked consumed;
  // every other event goes to QOpenGLWidget as usual.
  if (event->type() == SpaceMotionEvent::motion_event_type) {
    auto* motion = static_cast<SpaceMotionEvent*>(event);
    osg::ref_ptr<PanoramaEventAdapter> ea = new PanoramaEventAdapter;
    ea->_tx = motion->_tx, ea->_ty = motion->_ty, ea->_tz = motion->_tz;
    ea->_rx = motion->_rx, ea->_ry = motion->_ry, ea->_rz = motion->_rz;
    ea->_kind = 0;
    vw::vw_out(vw::DebugMessage, "console") << "TZ: " << ea->_tz << "\nRX: " << ea->_rx << "\nRY: " << ea->_ry
                                            << "\nRZ: " << ea->_rz << std::endl;
    _eventQueue->addEvent(ea.get());
    return true;
  }
  if (event->type() == SpaceMotionEvent::button_event_type) {
    osg::ref_ptr<PanoramaEventAdapter> ea = new PanoramaEventAdapter;
    ea->_kind = 2;
    _eventQueue->addEvent(ea.get());
    return true;
  }
  return QOpenGLWidget::event(event);
}

void QOsgWidget::mousePressEvent(QMouseEvent* event) {
  // The flag is set even for unmapped buttons, so idle frames keep repainting while any button is
  // held.
  _mouseButtonDown = true;
  if (const int b = button_number(event->button()))
    _eventQueue->mouseButtonPress(qtMouseXToOsg(int(event->position().x())),
                                  qtMouseYToOsg(int(event->position().y())), unsigned(b));
}

void QOsgWidget::mouseReleaseEvent(QMouseEvent* event) {
  _mouseButtonDown = false;
  if (const int b = button_number(event->button()))
    _eventQueue->mouseButtonRelease(qtMouseXToOsg(int(event->position().x())),
                                    qtMouseYToOsg(int(event->position().y())), unsigned(b));
}

void QOsgWidget::mouseMoveEvent(QMouseEvent* event) {
  _eventQueue->mouseMotion(qtMouseXToOsg(int(event->position().x())), qtMouseYToOsg(int(event->position().y())));
}

void QOsgWidget::wheelEvent(QWheelEvent* event) {
  const QPoint delta = event->angleDelta();
  using Motion = osgGA::GUIEventAdapter::ScrollingMotion;
  // Vertical scrolling wins: a diagonal delta scrolls only up or down, and horizontal scrolling is
  // used only when the vertical part is 0.
  if (delta.y() != 0)
    _eventQueue->mouseScroll(delta.y() > 0 ? Motion::SCROLL_UP : Motion::SCROLL_DOWN);
  else if (delta.x() != 0)
    _eventQueue->mouseScroll(delta.x() > 0 ? Motion::SCROLL_LEFT : Motion::SCROLL_RIGHT);
  repaint();
}

void QOsgWidget::keyPressEvent(QKeyEvent* event) { _eventQueue->keyPress(event->key()); }

// A release is queued as a second key press.
void QOsgWidget::keyReleaseEvent(QKeyEvent* event) { _eventQueue->keyPress(event->key()); }

void QOsgWidget::initializeGL() {
  if (!has_context()) return;
  // Colour material on front, back and both faces makes glColor set ambient and diffuse, and
  // two-sided lighting lights back faces too.
  glColorMaterial(GL_FRONT, GL_AMBIENT_AND_DIFFUSE);
  glColorMaterial(GL_BACK, GL_AMBIENT_AND_DIFFUSE);
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  glEnable(GL_COLOR_MATERIAL);
  glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
  // resizeGL sets the viewport and projection before the first paint.
  resizeGL(width(), height());
}

void QOsgWidget::resizeGL(int w, int h) {
  // A missing context or a zero or negative size leaves the camera unchanged. The aspect is taken
  // from width()/height(), with near plane 1 and far plane 10000.
  if (!has_context() || w <= 0 || h <= 0) return;
  _sceneView->getCamera()->setViewport(0, 0, w, h);
  _sceneView->getCamera()->setProjectionMatrixAsPerspective(_verticalFov, float(width()) / float(height()), 1.0,
                                                            10000.0);
}

void QOsgWidget::paintGL() {
  if (!has_context()) return;
  // A widget first painted before any resize still needs its viewport.
  if (!_sceneView->getCamera()->getViewport()) resizeGL(width(), height());
  // With still no viewport (zero width or height) nothing is drawn and _paintCount stays
  // unchanged; the destructor reads that count to decide whether to flush GL objects.
  if (!_sceneView->getCamera()->getViewport()) return;
  ++_paintCount;
  // Each paint is one frame: the frame number rises by one, the reference time is seconds since
  // initialTick, and the pager's begin and end signals bracket the frame.
  _frameStamp->setFrameNumber(_frameStamp->getFrameNumber() + 1);
  const double now = osgTimer.delta_s(initialTick, osgTimer.tick());
  _frameStamp->setReferenceTime(now);
  _pager.signalBeginFrame(_frameStamp.get());
  _eventQueue->frame(now);
  _eventVisitor->setTraversalNumber(_frameStamp->getFrameNumber());
  // Tiles the pager has finished are merged before update and cull, so they can appear in this
  // frame; expired subgraphs are removed only after drawing.
  _pager.addLoadedDataToSceneGraph(now);
  _sceneView->update();
  _sceneView->cull();
  _sceneView->draw();
  // Everything draws into the widget's framebuffer object, never into 0.
  QOpenGLFunctions* gl = context()->functions();
  GLint bound = 0;
  gl->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  if (GLuint(bound) != defaultFramebufferObject()) gl->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
  display_pager_status(_sceneView.get(), _pager.get_request_status());
  _pager.removeExpiredSubgraphs(now);
  _pager.signalEndFrame();
}

void QOsgWidget::display_pager_status(osgUtil::SceneView* sceneView, QuadTreePager::RequestStatus status) {
  const char* name = nullptr;
  switch (status) {
    // An idle pager draws nothing; any status other than loading or refining fails the assertion.
    case QuadTreePager::PAGER_IDLE: return;
    case QuadTreePager::PAGER_LOADING: name = "loading"; break;
    case QuadTreePager::PAGER_REFINING: name = "refining"; break;
    default: VELMORA_ASSERT(0);
  }
  TextpixImage const& image = _statusImages[name];
  osg::Viewport const* viewport = sceneView->getCamera()->getViewport();
  VELMORA_ASSERT(viewport);
  // The orthographic projection maps one unit to one viewport pixel with y upward, so raster
  // position (6, 3) is 6 pixels in and 3 up from the bottom-left corner.
  const double x = viewport->x(), y = viewport->y();
  // The scene library keeps its own record of the GL state: leave it as drawn.
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(x, x + viewport->width(), y, y + viewport->height(), -1.0, 1.0);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  // Depth test, lighting and texturing are turned off so the picture draws over the scene in its
  // own colours, blended by its alpha.
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_LIGHTING);
  glDisable(GL_TEXTURE_2D);
  glRasterPos2i(6, 3);
  glDrawPixels(image.cols(), image.rows(), GL_RGBA, GL_UNSIGNED_BYTE, &image(0, 0));
  glDisable(GL_BLEND);
  // Matrices are popped in reverse order of pushing, and the attributes last.
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopAttrib();
}
