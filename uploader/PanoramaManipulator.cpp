/*
 * The panorama camera. Events reach handle, which keeps the last two mouse events, and
 * calcMovement turns the motion between them into pan, tilt or distance changes. Every change ends
 * in updateLocation, which clamps all three values into the public ranges and rebuilds both
 * matrices from them. Positioning from a matrix and going home do nothing, so the camera moves
 * only through the setters, drags and the wheel. The default distance range is [2, 2], so zooming
 * has no effect until the ranges are widened.
 */
#include "uploader/PanoramaManipulator.h"

#include <osg/Quat>

#include <algorithm>

namespace {

constexpr double kWheelFactor = 1.1;

double clamp_into(double value, double minimum, double maximum) {
  // Two steps, so that a minimum above its maximum yields the maximum.
  value = std::max(value, minimum);
  return std::min(value, maximum);
}

}  // namespace

PanoramaManipulator::PanoramaManipulator(float mouseSensitivity)
    : _mouseSensitivity(mouseSensitivity) {
  // Builds both matrices at once, so getMatrix is valid before any event arrives.
  updateLocation();
}

PanoramaManipulator::~PanoramaManipulator() = default;

void PanoramaManipulator::setByMatrix(const osg::Matrixd&) {}

void PanoramaManipulator::setByInverseMatrix(const osg::Matrixd& matrix) {
  setByMatrix(osg::Matrixd::inverse(matrix));
}

osgUtil::SceneView::FusionDistanceMode PanoramaManipulator::getFusionDistanceMode() const {
  return osgUtil::SceneView::USE_FUSION_DISTANCE_VALUE;
}

void PanoramaManipulator::setNode(osg::Node* node) {
  _node = node;
  // Computes the node's bounding sphere now, before computeHomePosition reads it.
  if (_node.valid()) _node->getBound();
  if (getAutoComputeHomePosition()) computeHomePosition();
}

void PanoramaManipulator::home(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& us) {
  home(ea.getTime());
  us.requestRedraw();
}

void PanoramaManipulator::home(double) {}

void PanoramaManipulator::init(const osgGA::GUIEventAdapter&, osgGA::GUIActionAdapter&) {
  // Drops stale events, so the first drag after init has nothing earlier to compare with and does
  // not jump.
  flushMouseEventStack();
}

void PanoramaManipulator::getUsage(osg::ApplicationUsage& usage) const {
  usage.addKeyboardMouseBinding("Trackball: Space", "Reset the viewing position to home");
  usage.addKeyboardMouseBinding("Trackball: +", "When in stereo, increase the fusion distance");
  usage.addKeyboardMouseBinding("Trackball: -", "When in stereo, reduce the fusion distance");
}

void PanoramaManipulator::setPanTilt(double pan, double tilt) {
  _pan = pan;
  _tilt = tilt;
  updateLocation();
}

void PanoramaManipulator::setDistance(double distance) {
  _distance = distance;
  updateLocation();
}

void PanoramaManipulator::zoom(double factor) {
  _distance *= factor;
  updateLocation();
}

void PanoramaManipulator::flushMouseEventStack() {
  _previousEvent = nullptr;
  _currentEvent = nullptr;
}

void PanoramaManipulator::addMouseEvent(const osgGA::GUIEventAdapter& ea) {
  _previousEvent = _currentEvent;
  _currentEvent = &ea;
}

void PanoramaManipulator::computePosition(const osg::Vec3d& eye, const osg::Vec3d& centre,
                                          const osg::Vec3d& up) {
  // Kept for the manipulator family's interface; the camera is placed by pan,
  // tilt and distance only.
  osg::Matrixd::lookAt(eye, centre, up);
}

bool PanoramaManipulator::handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& us) {
  using Event = osgGA::GUIEventAdapter;
  switch (ea.getEventType()) {
    case Event::PUSH:
    case Event::RELEASE:
      // Press and release leave only this event on the stack, so calcMovement finds no previous
      // event and returns false. The next drag then measures from the press.
      flushMouseEventStack();
      addMouseEvent(ea);
      calcMovement();
      us.requestContinuousUpdate(false);
      return true;
    case Event::DRAG:
      addMouseEvent(ea);
      // Repaints only when the drag actually moved the camera.
      if (calcMovement()) us.requestRedraw();
      us.requestContinuousUpdate(false);
      return true;
    case Event::SCROLL:
      flushMouseEventStack();
      us.requestContinuousUpdate(false);
      // Down moves the camera away and up brings it closer. Any other scroll motion is still
      // consumed, because the case returns true.
      if (ea.getScrollingMotion() == Event::SCROLL_DOWN) {
        _distance *= kWheelFactor;
        updateLocation();
      } else if (ea.getScrollingMotion() == Event::SCROLL_UP) {
        _distance *= 1.0 / kWheelFactor;
        updateLocation();
      }
      return true;
    case Event::KEYDOWN:
      // Space is the only key handled here; every other key is passed on to later handlers.
      if (ea.getKey() != Event::KEY_Space) return false;
      flushMouseEventStack();
      home(ea, us);
      us.requestRedraw();
      us.requestContinuousUpdate(false);
      return true;
    default:
      return false;
  }
}

bool PanoramaManipulator::calcMovement() {
  if (!_currentEvent.valid() || !_previousEvent.valid()) return false;

  // The scene library's normalised coordinates, y already pointing up.
  const float dx = _currentEvent->getXnormalized() - _previousEvent->getXnormalized();
  const float dy = _currentEvent->getYnormalized() - _previousEvent->getYnormalized();
  if (dx == 0.0f && dy == 0.0f) return false;

  // The buttons are read from the earlier event and compared for equality, so pressing both
  // buttons matches neither case and moves nothing.
  const unsigned int buttons = _previousEvent->getButtonMask();
  if (buttons == osgGA::GUIEventAdapter::LEFT_MOUSE_BUTTON) {
    // Zoomed out (larger distance), the same motion turns further.
    const double scale = _distance * double(_mouseSensitivity);
    // For example, at distance 2 and sensitivity 0.5 the scale is 1.0, so a drag with dx 0.1
    // lowers the pan by 0.1 radians.
    _tilt += dy * scale;
    _pan -= dx * scale;
  } else if (buttons == osgGA::GUIEventAdapter::RIGHT_MOUSE_BUTTON) {
    // For example, dy 0.1 multiplies the distance by 1.1; a dy of -1 or less would give zero or
    // less before updateLocation clamps it.
    _distance *= double(dy) + 1.0;
  } else {
    return false;
  }
  updateLocation();
  return true;
}

void PanoramaManipulator::updateLocation() {
  // The three clamps are independent of each other. Clamping here is what applies any range the
  // stitcher window has written since the last update.
  _distance = clamp_into(_distance, _minDistance, _maxDistance);
  _pan = clamp_into(_pan, _minPan, _maxPan);
  _tilt = clamp_into(_tilt, _minTilt, _maxTilt);

  const osg::Quat face_z(osg::PI, osg::Vec3d(0.0, 0.0, 1.0));
  const osg::Quat tilt(-_tilt, osg::Vec3d(1.0, 0.0, 0.0));
  const osg::Quat pan(osg::PI - _pan, osg::Vec3d(0.0, 1.0, 0.0));
  // The scene library's product turns by its left factor first: pan, then
  // tilt, then the half turn about z.
  const osg::Quat q = pan * tilt * face_z;

  _matrix = osg::Matrixd::translate(0.0, 0.0, _distance - 1.0) * osg::Matrixd::rotate(q);
  _inverseMatrix = osg::Matrixd::rotate(-q) * osg::Matrixd::translate(0.0, 0.0, 1.0 - _distance);
}
