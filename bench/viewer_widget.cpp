// The viewer's OpenGL view, 800 x 600, under X (skipped without DISPLAY):
// - frame time (tick, merge of finished tiles, update, cull, draw, status
//   picture, compositing, finished by glFinish so that the GPU work counts)
//   while panning over a finished pyramid and while the pager refines (pass 2
//   still to come); goal: every frame within the 16 ms tick;
// - time from a zoom to the first four children on screen and to every
//   refinement of the view merged, their tiles existing;
// - repaints of an idle view over one second (goal: none).
// Every wait has a deadline: a wait that runs out is reported, never hangs.
//   bench_viewer_widget
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QWindow>

#include <osg/Group>
#include <vw/Core/Log.h>
#include <vw/FileIO/ImageIO.h>

#include "TileImages.h"
#include "uploader/Options.h"
#include "uploader/PanoramaManipulator.h"
#include "uploader/QOsgWidget.h"
#include "uploader/QuadTreeLOD.h"
#include "uploader/QuadTreeReader.h"
#include "velmora-common/QuadTreeInfo.h"
#include "velmora-common/TileStatusSet.h"

namespace fs = std::filesystem;

namespace {

// Runs the event loop for ms milliseconds.
void wait_ms(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// The view with its frame-loop tick in reach.
struct BenchWidget : QOsgWidget {
  using QOsgWidget::QOsgWidget;
  // One tick (input and camera) and one frame drawn into the widget's
  // framebuffer, then glFinish; milliseconds of the whole. The tick paints
  // by itself while the pager asks for continuous update (a repaint() that
  // Qt may also defer): never a second frame then.
  double frame() {
    QElapsedTimer clock;
    clock.start();
    const long before = paint_count();
    doIdleAnimationFrame();
    makeCurrent();
    if (paint_count() == before) paintGL();
    context()->functions()->glFinish();
    doneCurrent();
    return double(clock.nsecsElapsed()) / 1e6;
  }
};

struct Shown {
  Shown(QuadTreeInfo const& info, int pass2_levels, BenchWidget& widget)
      : reader(std::make_shared<QuadTreeReader>(std::make_shared<TileStatusSet>(info, pass2_levels))) {
    reader->m_pager = &widget.pager();
    root = new osg::Group;
    root->addChild(QuadTreeLOD::createLOD(reader, TileIndex(0, 0, 0)).get());
    widget.clearWidget();
    widget.setQuadTreeReader(reader);
    widget.setSceneData(root.get());
  }
  std::shared_ptr<QuadTreeReader> reader;
  osg::ref_ptr<osg::Group> root;
};

// Draws frames until done() or the deadline; milliseconds taken, or a
// negative value when the deadline ran out.
double frames_until(BenchWidget& widget, int deadline_ms, std::function<bool()> const& done) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < deadline_ms) {
    widget.frame();
    if (done()) return double(clock.nsecsElapsed()) / 1e6;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return -1.0;
}

bool settled(BenchWidget& widget) {
  QuadTreePager& pager = widget.pager();
  return pager.get_request_status() == QuadTreePager::PAGER_IDLE && pager.pending_request_count() == 0 &&
         pager.built_request_count() == 0;
}

// Frames until the pager has nothing left to do; false when it still had
// after deadline_ms (reported).
bool settle(BenchWidget& widget, char const* when, int deadline_ms = 30000) {
  if (frames_until(widget, deadline_ms, [&] { return settled(widget); }) >= 0) return true;
  std::printf("viewer widget: timeout, the pager was still busy %d s %s\n", deadline_ms / 1000, when);
  return false;
}

void print_frames(char const* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  const auto within = std::count_if(times.begin(), times.end(), [](double t) { return t <= 16.0; });
  std::printf(
      "viewer widget 800x600, %s: %zu frames, mean %.2f ms, median %.2f, 95th %.2f, worst %.2f; %.1f %% within 16 "
      "ms\n",
      what, times.size(), sum / double(times.size()), times[times.size() / 2], times[times.size() * 95 / 100],
      times.back(), 100.0 * double(within) / double(times.size()));
}

// Frames while the pan moves by step radians a frame from pan 0 (the pan
// range ends at a full turn).
std::vector<double> pan_frames(BenchWidget& widget, PanoramaManipulator& manipulator, int n, double step) {
  std::vector<double> times;
  manipulator.setPanTilt(0.0, 0.0);
  for (int i = 0; i < n; ++i) {
    manipulator.setPanTilt(manipulator.getPan() + step, 0.1 * std::sin(i * 0.05));
    times.push_back(widget.frame());
    QCoreApplication::processEvents(QEventLoop::AllEvents, 0);
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
    std::puts("viewer widget: DISPLAY is unset, skipped (run under Xvfb)");
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / ("bench_viewer_widget_" + std::to_string(getpid()));
  // The whole sphere at 8192 x 4096: 6 levels, every tile written.
  const QuadTreeInfo info(vw::BBox2i(0, 0, 8192, 4096), vw::Vector2i(8192, 4096), 256, (dir / "tiles").string(),
                          "jpg");
  write_textured_pyramid(info);
  std::ofstream no_log("/dev/null");
  vw::set_output_stream(no_log);

  QOsgWidget::set_default_surface_format();
  QApplication app(argc, argv);
  PanoramaManipulator& manipulator = *Options::instance()->getOrCreateManipulator();
  // Distance 1 looks out from the centre of the sphere; less zooms in.
  manipulator._minDistance = 0.25;
  manipulator._maxDistance = 2.0;
  manipulator.setDistance(1.0);
  manipulator.setPanTilt(0.0, 0.0);
  const double start_distance = manipulator.getDistance();
  {
    BenchWidget widget(nullptr, 50.0, false);
    widget.resize(800, 600);
    widget.show();
    QElapsedTimer exposing;
    exposing.start();
    while (exposing.elapsed() < 10000 && !(widget.windowHandle() && widget.windowHandle()->isExposed())) wait_ms(10);
    if (!(widget.windowHandle() && widget.windowHandle()->isExposed())) {
      std::puts("viewer widget: timeout, the window was not exposed within 10 s; skipped");
      fs::remove_all(dir);
      return 0;
    }
    {
      Shown shown(info, 0, widget);
      settle(widget, "after the first frames");
      print_frames("panning over a finished pyramid", pan_frames(widget, manipulator, 600, 0.01));
      settle(widget, "after panning");

      // Idle: the mouse released, nothing to load: the timer ticks, nothing
      // repaints.
      for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent click(type, QPointF(400, 300), widget.mapToGlobal(QPointF(400, 300)), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&widget, &click);
      }
      wait_ms(300);
      const long before = widget.paint_count();
      wait_ms(1000);
      std::printf("viewer widget, idle view: %ld repaints in 1 s (goal 0)\n", widget.paint_count() - before);
    }
    {
      // Zoom in from the widest view of a new scene (at distance 1 the
      // finest level is on screen already): the first group of four
      // children merged (drawn in the same frame), then every refinement the
      // view asks for.
      manipulator.setDistance(manipulator._maxDistance);
      manipulator.setPanTilt(0.0, 0.0);
      Shown shown(info, 0, widget);
      settle(widget, "before the zoom");
      const int refined_before = widget.pager().active_refinement_count();
      QElapsedTimer clock;
      clock.start();
      manipulator.setDistance(0.5 * manipulator._maxDistance);
      const double first = frames_until(
          widget, 10000, [&] { return widget.pager().active_refinement_count() > refined_before; });
      const double all = first < 0 ? -1.0 : frames_until(widget, 20000, [&] { return settled(widget); });
      const double total_ms = double(clock.nsecsElapsed()) / 1e6;
      if (first < 0)
        std::puts("viewer widget 800x600, zoom: no four children on screen within 10 s (timeout)");
      else if (all < 0)
        std::printf("viewer widget 800x600, zoom to the first four children on screen: %.1f ms; the rest of the view "
                    "not refined within 20 s (timeout)\n",
                    first);
      else
        std::printf("viewer widget 800x600, zoom to the first four children on screen: %.1f ms; to every "
                    "refinement of the view merged: %.1f ms (%d groups)\n",
                    first, total_ms, widget.pager().active_refinement_count() - refined_before);
    }
    {
      manipulator.setDistance(start_distance);
      Shown shown(info, 2, widget);  // the two finest levels wait for pass 2
      const bool refining = frames_until(widget, 10000, [&] {
                              return widget.pager().get_request_status() == QuadTreePager::PAGER_REFINING;
                            }) >= 0;
      print_frames(refining ? "panning while the pager refines"
                            : "panning, pass 2 pending (timeout: the pager did not reach refining within 10 s)",
                   pan_frames(widget, manipulator, 600, 0.01));
    }
  }
  vw::set_output_stream(std::cout);
  fs::remove_all(dir);
  return 0;
}
