// The stitcher's road of start-up: see StitcherRoad.h.
#include "uploader/StitcherRoad.h"

#include <QApplication>
#include <vw/Core/Log.h>

#include <cstdio>
#include <exception>
#include <string>

#include "common/Global.h"
#include "common/ProductName.h"
#include "uploader/QtResources.h"
#include "uploader/Startup.h"
#include "uploader/UnexpectedErrorReport.h"
#include "uploader/test_image_read_speed.h"
#include "velmora-common/Paths.h"

namespace {

const char* const kNeedsDisplay =
    "The stitcher window needs an X display: set DISPLAY or run with --xvfb";

void report_stored_exception() {
  if (global::exception)
    global::unexpected_exception(*global::exception, "main", 1232, "Start application, global");
  global::report_unexpected_exception_to_user();
}

}  // namespace

QPixmap splash_picture() {
  QPixmap pixmap;
  if (load_pixmap(pixmap, QString::fromStdString(get_velmora_folder() + "/" + ProductName::sname() + ".png")))
    return pixmap;
  init_qt_resources();
  if (load_pixmap(pixmap, QString(":/") + ProductName::default_sname + ".png")) return pixmap;
  return QPixmap();
}

bool platform_shows_gl_views() {
  const QString platform = QGuiApplication::platformName();
  return platform != "offscreen" && platform != "minimal";
}

int run_event_loop() {
  if (global::threw_exception) {
    report_stored_exception();
    return 1;
  }
  const int status = QApplication::exec();
  if (global::threw_exception) report_stored_exception();
  return status;
}

int run_stitcher_road(StitcherRoad& road) {
  // The memory test belongs to the stitcher's option pass; until that pass
  // exists it is reached here, after the whole early pass ("--batch-mode"
  // included, wherever it stands).
  if (road.args.contains("--test-ram-avail")) return test_ram_avail();
  if (!platform_shows_gl_views()) {
    std::fprintf(stderr, "%s\n", kNeedsDisplay);
    vw::vw_out(vw::ErrorMessage, "console") << kNeedsDisplay << std::endl;
    return 1;
  }
  // The stitcher window joins here once it is built.
  std::fprintf(stderr, "The stitcher window is not built yet: use velmora-stitch to stitch\n");
  return 1;
}
