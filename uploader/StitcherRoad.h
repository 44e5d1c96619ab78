// The stitcher's road of start-up: from building its window to the end of
// the event loop. The window class is reached from here only.
#pragma once

#include <QPixmap>
#include <QStringList>

struct StartupHooks;

struct StitcherRoad {
  QStringList args;                    // the application's arguments
  const StartupHooks* hooks = nullptr;
  // Set when the stitcher's option pass ended the run ("--help", a rejected
  // argument): start-up then skips its shut-down steps.
  bool ended_by_option_pass = false;
};

// The splash picture: the user's own (the project folder + "/" + the short
// name + ".png"), else the built-in ":/Stitch.png" (named after the default
// short name); a null picture when neither loads.
QPixmap splash_picture();

// Runs the road; returns the exit status.
int run_stitcher_road(StitcherRoad& road);

// True when the application runs on a platform that can show an OpenGL view
// (an X display): not Qt's offscreen or minimal platforms.
bool platform_shows_gl_views();

// The event loop and the report of an error stored during it, as caught in
// main at `line` in `context`. A batch-mode dialog raised before the loop
// already stored its error and asked for an exit that the loop would never
// see: then the loop is not entered, the error is reported and the status is
// 1.
int run_event_loop(int line = 1232, const char* context = "Start application, global");
