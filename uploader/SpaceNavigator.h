// The place of 3D-mouse support. Nothing drives a 3D mouse yet: every
// operation is empty, and no code posts the 3D-mouse events (1000 and 1001)
// that the view widget would handle.
#pragma once

class SpaceNavigator {
public:
  SpaceNavigator();
  ~SpaceNavigator();

  void initializeNavigator(int);
  void terminateNavigator();
};
