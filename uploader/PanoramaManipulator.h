// The viewer's camera: a distance, a pan and a tilt, each held inside its own
// range. A left-button drag turns the camera (pan and tilt), a right-button
// drag and the wheel change the distance, which works as the zoom: the tiles
// lie on the unit sphere and the view matrix puts the eye at distance - 1
// from its centre.
//
// The view matrix handed to the camera is rotation(-q) * translation(0, 0,
// 1 - d) in the scene library's row-vector convention. -q is the same turn
// as q, so it is not the inverse of getMatrix(); the stitcher window's pan
// and tilt ranges are worked out for exactly this matrix, so keep it.
#pragma once

#include <osg/ApplicationUsage>
#include <osg/Math>
#include <osg/Matrixd>
#include <osg/Node>
#include <osg/ref_ptr>
#include <osgGA/CameraManipulator>
#include <osgGA/GUIActionAdapter>
#include <osgGA/GUIEventAdapter>

class PanoramaManipulator : public osgGA::CameraManipulator {
public:
  explicit PanoramaManipulator(float mouseSensitivity);

  const char* className() const override { return "Trackball"; }

  bool handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& us) override;
  void getUsage(osg::ApplicationUsage& usage) const override;

  // The manipulator cannot be positioned from a matrix: both do nothing.
  void setByMatrix(const osg::Matrixd& matrix) override;
  void setByInverseMatrix(const osg::Matrixd& matrix) override;
  osg::Matrixd getMatrix() const override { return _matrix; }
  osg::Matrixd getInverseMatrix() const override { return _inverseMatrix; }

  osgUtil::SceneView::FusionDistanceMode getFusionDistanceMode() const override;
  float getFusionDistanceValue() const override { return float(_distance); }

  void setNode(osg::Node* node) override;
  const osg::Node* getNode() const override { return _node.get(); }
  osg::Node* getNode() override { return _node.get(); }

  // Home leaves pan, tilt and distance alone; the event form only repaints.
  void home(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& us) override;
  void home(double currentTime) override;
  void init(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& us) override;

  void setMouseSensitivity(float sensitivity) { _mouseSensitivity = sensitivity; }
  float getMouseSensitivity() const { return _mouseSensitivity; }

  // Radians. Each setter clamps all three values into their ranges.
  void setPanTilt(double pan, double tilt);
  void setDistance(double distance);
  void zoom(double factor);

  double getPan() const { return _pan; }
  double getTilt() const { return _tilt; }
  double getDistance() const { return _distance; }

  void flushMouseEventStack();
  void addMouseEvent(const osgGA::GUIEventAdapter& ea);
  bool isMouseMoving() const { return false; }
  void computePosition(const osg::Vec3d& eye, const osg::Vec3d& centre, const osg::Vec3d& up);

  // Written directly by the stitcher window for each panorama. A change takes
  // effect at the next setter call or input event, which clamps again.
  double _minDistance = 2.0;
  double _maxDistance = 2.0;
  double _minPan = 0.0;
  double _maxPan = 2.0 * osg::PI;
  double _minTilt = -osg::PI_2;
  double _maxTilt = osg::PI_2;

protected:
  ~PanoramaManipulator() override;

  // The drag rule: moves the camera by the motion between the last two
  // recorded mouse events; false when nothing moved.
  bool calcMovement();
  void updateLocation();

private:
  osg::ref_ptr<const osgGA::GUIEventAdapter> _previousEvent;
  osg::ref_ptr<const osgGA::GUIEventAdapter> _currentEvent;
  osg::ref_ptr<osg::Node> _node;
  float _mouseSensitivity;
  double _distance = 2.0;
  double _pan = 0.0;
  double _tilt = 0.0;
  osg::Matrixd _matrix;
  osg::Matrixd _inverseMatrix;
};
