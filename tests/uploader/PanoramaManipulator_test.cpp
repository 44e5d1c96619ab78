// Tests of the panorama camera manipulator: clamping into the ranges, the
// wheel, the drag rule per button, the space key and the view matrix. Events
// come from an event queue whose y grows upwards, as in the view widget.
#include "uploader/PanoramaManipulator.h"

#include <gtest/gtest.h>

#include <osgGA/EventQueue>

#include <cmath>
#include <optional>

namespace {

// Counts what the manipulator asks of the view.
class RecordingActionAdapter : public osgGA::GUIActionAdapter {
public:
  void requestRedraw() override { ++redraws; }
  void requestContinuousUpdate(bool needed) override {
    ++continuous_requests;
    continuous = needed;
  }
  void requestWarpPointer(float, float) override {}

  // Total number of requestRedraw calls.
  int redraws = 0;
  int continuous_requests = 0;
  // Empty until the first request, so "never asked" is told apart from "asked for false".
  std::optional<bool> continuous;
};

using Event = osgGA::GUIEventAdapter;

class PanoramaManipulatorTest : public ::testing::Test {
protected:
  // Sensitivity 0.5 goes into the turn arithmetic of the drag tests.
  PanoramaManipulatorTest()
      : manipulator(new PanoramaManipulator(0.5f)),
        queue(new osgGA::EventQueue(Event::Y_INCREASING_UPWARDS)) {
    // With a range of -1 to 1, the coordinates passed to the queue are already normalized, so the
    // motion deltas in the tests are the numbers written.
    queue->setMouseInputRange(-1.0f, -1.0f, 1.0f, 1.0f);
  }

  // Wide ranges so that moves are not clamped away.
  void open_ranges() {
    // The limits are set through the fields, and none of them takes effect until the next setter
    // clamps.
    manipulator->_minDistance = 0.5;
    manipulator->_maxDistance = 10.0;
    manipulator->_minPan = -10.0;
    manipulator->_maxPan = 10.0;
    manipulator->_minTilt = -10.0;
    manipulator->_maxTilt = 10.0;
  }

  bool send(Event* event) {
    // Holds a reference to the queue's new event for the length of the call.
    osg::ref_ptr<Event> kept = event;
    return manipulator->handle(*kept, adapter);
  }

  // Press at the origin, then drag by (dx, dy) with the same buttons held.
  void drag(unsigned int buttons, float dx, float dy) {
    // Bit b-1 of the mask stands for button number b; for example RIGHT_MOUSE_BUTTON (4) sets bit
    // 2, so button 3 is pressed.
    for (unsigned int b : {1u, 2u, 3u})
      if (buttons & (1u << (b - 1))) send(queue->mouseButtonPress(0.0f, 0.0f, b));
    send(queue->mouseMotion(dx, dy));
  }

  osg::ref_ptr<PanoramaManipulator> manipulator;
  osg::ref_ptr<osgGA::EventQueue> queue;
  RecordingActionAdapter adapter;
};

TEST_F(PanoramaManipulatorTest, values_are_clamped_into_their_ranges) {
  // The default distance is 2, and 5 is clamped back to 2, so 2 is also the default maximum.
  EXPECT_DOUBLE_EQ(manipulator->getDistance(), 2.0);
  manipulator->setDistance(5.0);
  EXPECT_DOUBLE_EQ(manipulator->getDistance(), 2.0);

  manipulator->setPanTilt(7.0, -2.0);
  // A pan of 7 is clamped to 2π, and a tilt of -2 to -π/2.
  EXPECT_DOUBLE_EQ(manipulator->getPan(), 2.0 * M_PI);
  EXPECT_DOUBLE_EQ(manipulator->getTilt(), -M_PI / 2.0);

  // A changed limit waits for the next setter.
  manipulator->_maxTilt = -1.0;
  EXPECT_DOUBLE_EQ(manipulator->getTilt(), -M_PI / 2.0);

  // A minimum above its maximum yields the maximum.
  manipulator->_minDistance = 4.0;
  manipulator->_maxDistance = 3.0;
  manipulator->_minPan = 2.0;
  manipulator->_maxPan = 1.0;
  manipulator->_minTilt = 0.5;
  manipulator->_maxTilt = 0.25;
  // Clamping raises to the minimum first, then lowers to the maximum: 3.5 goes to 4 then 3, the
  // pan 1.5 goes to 2 then 1, the tilt 0.3 goes to 0.5 then 0.25.
  manipulator->setDistance(3.5);
  manipulator->setPanTilt(1.5, 0.3);
  EXPECT_DOUBLE_EQ(manipulator->getDistance(), 3.0);
  EXPECT_DOUBLE_EQ(manipulator->getPan(), 1.0);
  EXPECT_DOUBLE_EQ(manipulator->getTilt(), 0.25);
}

TEST_F(PanoramaManipulatorTest, wheel_scales_the_distance_by_a_tenth) {
  open_ranges();
  manipulator->setDistance(1.0);

  EXPECT_TRUE(send(queue->mouseScroll(Event::SCROLL_DOWN)));
  EXPECT_NEAR(manipulator->getDistance(), 1.1, 1e-12);
  // Scroll down multiplies by 1.1 and scroll up must divide by 1.1, because multiplying by 0.9
  // would give 0.99 and not return to 1.0.
  EXPECT_TRUE(send(queue->mouseScroll(Event::SCROLL_UP)));
  EXPECT_NEAR(manipulator->getDistance(), 1.0, 1e-12);

  // Sideways scrolls are handled but leave the distance unchanged.
  EXPECT_TRUE(send(queue->mouseScroll(Event::SCROLL_LEFT)));
  EXPECT_TRUE(send(queue->mouseScroll(Event::SCROLL_RIGHT)));
  EXPECT_NEAR(manipulator->getDistance(), 1.0, 1e-12);
  EXPECT_EQ(adapter.continuous, std::optional<bool>(false));

  // Clamped at the range's end.
  manipulator->setDistance(10.0);
  // 10 times 1.1 is 11, which is clamped back to the maximum of 10.
  send(queue->mouseScroll(Event::SCROLL_DOWN));
  EXPECT_DOUBLE_EQ(manipulator->getDistance(), 10.0);
}

TEST_F(PanoramaManipulatorTest, right_drag_scales_the_distance_by_the_vertical_motion) {
  open_ranges();
  // Both rows fit d·(1 + dy): 2·1.5 = 3 and 2·0.5 = 1.
  for (auto [dy, expected] : {std::pair{0.5f, 3.0}, std::pair{-0.5f, 1.0}}) {
    SCOPED_TRACE(dy);
    manipulator->setDistance(2.0);
    adapter.redraws = 0;
    drag(Event::RIGHT_MOUSE_BUTTON, 0.0f, dy);
    EXPECT_NEAR(manipulator->getDistance(), expected, 1e-6);
    // One redraw per motion event.
    EXPECT_EQ(adapter.redraws, 1);
    // Released so that the next row's press starts a new drag.
    send(queue->mouseButtonRelease(0.0f, dy, 3));
  }
}

TEST_F(PanoramaManipulatorTest, left_drag_turns_by_motion_times_distance_and_sensitivity) {
  open_ranges();
  manipulator->setDistance(2.0);
  manipulator->setPanTilt(1.0, 0.0);

  drag(Event::LEFT_MOUSE_BUTTON, 0.1f, 0.0f);
  // The turn is dx × distance × sensitivity = 0.1 × 2 × 0.5 = 0.1, taken off the pan: 1.0 - 0.1 =
  // 0.9.
  EXPECT_NEAR(manipulator->getPan(), 0.9, 1e-6);  // dragging right lowers the pan
  EXPECT_DOUBLE_EQ(manipulator->getTilt(), 0.0);
  EXPECT_EQ(adapter.redraws, 1);

  // The next motion counts from the last event, not from the press; upwards
  // raises the tilt.
  send(queue->mouseMotion(0.1f, 0.2f));
  EXPECT_NEAR(manipulator->getPan(), 0.9, 1e-6);
  // From (0.1, 0) to (0.1, 0.2), dx is 0 and dy is 0.2, so the tilt gains 0.2 × 2 × 0.5 = 0.2.
  EXPECT_NEAR(manipulator->getTilt(), 0.2, 1e-6);
  EXPECT_DOUBLE_EQ(manipulator->getDistance(), 2.0);
}

TEST_F(PanoramaManipulatorTest, left_drag_with_zero_sensitivity_does_not_turn) {
  open_ranges();
  manipulator->setMouseSensitivity(0.0f);
  manipulator->setPanTilt(1.0, 0.0);
  // The turn is scaled by the sensitivity, so with 0 no motion turns the view.
  drag(Event::LEFT_MOUSE_BUTTON, 0.3f, 0.3f);
  EXPECT_DOUBLE_EQ(manipulator->getPan(), 1.0);
  EXPECT_DOUBLE_EQ(manipulator->getTilt(), 0.0);
}

TEST_F(PanoramaManipulatorTest, other_buttons_change_nothing_but_clear_continuous_update) {
  open_ranges();
  // Middle alone, and left with right together, match neither the left rule nor the right rule.
  for (unsigned int buttons : {unsigned(Event::MIDDLE_MOUSE_BUTTON),
                               unsigned(Event::LEFT_MOUSE_BUTTON | Event::RIGHT_MOUSE_BUTTON)}) {
    SCOPED_TRACE(buttons);
    manipulator->setDistance(2.0);
    manipulator->setPanTilt(1.0, 0.0);
    // A new adapter, so the counts belong to this row alone.
    adapter = RecordingActionAdapter();
    drag(buttons, 0.3f, 0.4f);
    EXPECT_DOUBLE_EQ(manipulator->getDistance(), 2.0);
    EXPECT_DOUBLE_EQ(manipulator->getPan(), 1.0);
    EXPECT_DOUBLE_EQ(manipulator->getTilt(), 0.0);
    EXPECT_EQ(adapter.redraws, 0);
    EXPECT_EQ(adapter.continuous, std::optional<bool>(false));
    // All three buttons are released, pressed or not, so no button stays held into the next row.
    for (unsigned int b : {1u, 2u, 3u}) send(queue->mouseButtonRelease(0.3f, 0.4f, b));
  }
}

TEST_F(PanoramaManipulatorTest, press_and_release_alone_never_move) {
  open_ranges();
  manipulator->setPanTilt(1.0, 0.0);
  EXPECT_TRUE(send(queue->mouseButtonPress(0.0f, 0.0f, 1)));
  EXPECT_TRUE(send(queue->mouseButtonRelease(0.5f, 0.5f, 1)));
  EXPECT_TRUE(send(queue->mouseButtonPress(0.9f, -0.9f, 3)));
  EXPECT_TRUE(send(queue->mouseButtonRelease(-0.9f, 0.9f, 3)));
  EXPECT_DOUBLE_EQ(manipulator->getPan(), 1.0);
  EXPECT_DOUBLE_EQ(manipulator->getTilt(), 0.0);
  EXPECT_DOUBLE_EQ(manipulator->getDistance(), 2.0);
  EXPECT_EQ(adapter.redraws, 0);
  // Each of the four press and release events asks once for continuous update, each time false.
  EXPECT_EQ(adapter.continuous_requests, 4);
  EXPECT_EQ(adapter.continuous, std::optional<bool>(false));
}

TEST_F(PanoramaManipulatorTest, space_repaints_without_moving_and_other_keys_are_not_handled) {
  open_ranges();
  manipulator->setDistance(3.0);
  manipulator->setPanTilt(1.0, 0.5);

  EXPECT_TRUE(send(queue->keyPress(Event::KEY_Space)));
  EXPECT_DOUBLE_EQ(manipulator->getDistance(), 3.0);
  EXPECT_DOUBLE_EQ(manipulator->getPan(), 1.0);
  EXPECT_DOUBLE_EQ(manipulator->getTilt(), 0.5);
  // Space is handled and repaints, but leaves all three values alone.
  EXPECT_GE(adapter.redraws, 1);
  EXPECT_EQ(adapter.continuous, std::optional<bool>(false));

  adapter = RecordingActionAdapter();
  EXPECT_FALSE(send(queue->keyPress('+')));
  EXPECT_FALSE(send(queue->keyRelease(Event::KEY_Space)));
  // Unhandled events return false and make no request to the adapter.
  EXPECT_FALSE(send(queue->mouseMotion(0.5f, 0.5f)));  // a move, no button held
  EXPECT_FALSE(send(queue->frame(1.0)));
  EXPECT_EQ(adapter.redraws, 0);
  EXPECT_EQ(adapter.continuous_requests, 0);
}

TEST_F(PanoramaManipulatorTest, view_matrix_at_distance_one_is_the_pure_half_turns) {
  open_ranges();
  manipulator->setDistance(1.0);
  manipulator->setPanTilt(0.0, 0.0);
  // At distance 1 the shift 1 - d is 0, and a half turn about y followed by one about z is a half
  // turn about x.
  const osg::Matrixd expected =
      osg::Matrixd::rotate(osg::PI, osg::Vec3d(0, 1, 0)) * osg::Matrixd::rotate(osg::PI, osg::Vec3d(0, 0, 1));
  const osg::Matrixd view = manipulator->getInverseMatrix();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(view(r, c), expected(r, c), 1e-12) << r << "," << c;
  // That is x kept, y and z reversed, no translation.
  EXPECT_NEAR(view(0, 0), 1.0, 1e-12);
  EXPECT_NEAR(view(1, 1), -1.0, 1e-12);
  EXPECT_NEAR(view(2, 2), -1.0, 1e-12);
}

TEST_F(PanoramaManipulatorTest, view_matrix_puts_the_eye_at_distance_minus_one) {
  open_ranges();
  manipulator->setDistance(3.0);
  manipulator->setPanTilt(0.7, 0.3);
  const osg::Matrixd view = manipulator->getInverseMatrix();
  // The view matrix turns a world point by q, then moves it by 1 - d along z.
  const osg::Quat q = osg::Quat(osg::PI - 0.7, osg::Vec3d(0, 1, 0)) *
                      osg::Quat(-0.3, osg::Vec3d(1, 0, 0)) *
                      osg::Quat(osg::PI, osg::Vec3d(0, 0, 1));
  const osg::Vec3d p(0.2, -0.4, 0.9);
  // With d = 3 the shift along z is 1 - 3 = -2.
  const osg::Vec3d expected = q * p + osg::Vec3d(0, 0, -2.0);
  const osg::Vec3d got = p * view;
  EXPECT_NEAR((got - expected).length(), 0.0, 1e-12);
  // The eye (origin of view space) lies 2 from the sphere's centre.
  EXPECT_NEAR((osg::Vec3d(0, 0, 0) * osg::Matrixd::inverse(view)).length(), 2.0, 1e-12);
  // The fusion distance is the distance d itself.
  EXPECT_FLOAT_EQ(manipulator->getFusionDistanceValue(), 3.0f);
}

TEST_F(PanoramaManipulatorTest, cannot_be_placed_from_a_matrix) {
  open_ranges();
  manipulator->setPanTilt(1.0, 0.2);
  const osg::Matrixd before = manipulator->getInverseMatrix();
  manipulator->setByMatrix(osg::Matrixd::translate(1, 2, 3));
  manipulator->setByInverseMatrix(osg::Matrixd::translate(1, 2, 3));
  // Both matrix setters leave the pan, tilt and distance untouched.
  EXPECT_EQ(manipulator->getInverseMatrix(), before);
  EXPECT_STREQ(manipulator->className(), "Trackball");
}

}  // namespace
