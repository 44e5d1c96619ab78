// The stitcher's road of start-up: see StitcherRoad.h.
#include "uploader/StitcherRoad.h"

#include <QApplication>
#include <QSplashScreen>
#include <vw/Core/Log.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "common/Global.h"
#include "common/ProductName.h"
#include "common/SystemUtils.h"
#include "libupload/Utils.h"
#include "uploader/CommandLine.h"
#include "uploader/StitcherCommandLine.h"
#include "uploader/StitcherWindow.h"
#include "uploader/QtResources.h"
#include "uploader/Startup.h"
#include "uploader/UnexpectedErrorReport.h"
#include "uploader/test_image_read_speed.h"
#include "velmora-common/Paths.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

// Printed to standard error and logged when the platform check fails.
const char* const kNeedsDisplay =
    "The stitcher window needs an X display: set DISPLAY or run with --xvfb";

void report_stored_exception(int line, const char* context) {
  // The stored error is recorded only when one exists, but the report to the user is always asked
  // for.
  if (global::exception) global::unexpected_exception(*global::exception, "main", line, context);
  global::report_unexpected_exception_to_user();
}

}  // namespace

QPixmap splash_picture() {
  QPixmap pixmap;
  // The user's own picture is tried first. Qt resources are initialised only when the built-in
  // picture is needed.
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

int run_event_loop(int line, const char* context) {
  // An error stored before the loop means the loop is skipped entirely, and the status is 1.
  if (global::threw_exception) {
    report_stored_exception(line, context);
    return 1;
  }
  // After the loop, a stored error is reported, but the loop's own status is still returned.
  const int status = QApplication::exec();
  if (global::threw_exception) report_stored_exception(line, context);
  return status;
}

bool StitcherWindow::checkRam() { return check_installed_ram(this, total_ram_kilobytes()); }

int run_stitcher_road(StitcherRoad& road) {
  // The whole line is checked before the window is built: "--help", the
  // memory test and a rejected argument need no window (nor a display), and
  // nothing has changed yet when the line is rejected.
  const StitcherCommandLine line = read_stitcher_command_line(road.args);
  // "--help" prints usage and returns 0, with an empty message. The memory test returns its own
  // status without marking the pass.
  if (line.end_status) {
    if (line.usage) stitch_usage();
    if (line.ram_test) return test_ram_avail();
    std::fputs(line.message.c_str(), stderr);
    road.ended_by_option_pass = true;
    return *line.end_status;
  }
  // The display is checked only after the line was accepted, so "--help" works without one.
  if (!platform_shows_gl_views()) {
    std::fprintf(stderr, "%s\n", kNeedsDisplay);
    vw::vw_out(vw::ErrorMessage, "console") << kNeedsDisplay << std::endl;
    return 1;
  }
  static const StartupHooks no_hooks;
  const StartupHooks& hooks = road.hooks ? *road.hooks : no_hooks;

  auto window = std::make_unique<StitcherWindow>();

  // Nobody sees a splash in batch mode: no picture and no pause there.
  QSplashScreen* splash = nullptr;
  if (!global::batch_mode) {
    const QPixmap picture = splash_picture();
    if (!picture.isNull()) {
      splash = new QSplashScreen(picture, Qt::WindowStaysOnTopHint);
      splash->setAttribute(Qt::WA_DeleteOnClose);
      splash->show();
      // The pause happens only when a splash picture was shown and the hooks ask for it.
      if (hooks.splash_pause) {
        velmora::sleep_sec(1);
        velmora::sleep_sec(1);
      }
    }
  }

  window->set_title_program_state("Velmora " + ProductName::sname() + " " + ProductName::version());
  window->set_title();
  window->show();
  if (splash) splash->finish(window.get());  // closes, and so deletes itself, once the window shows
  window->activateWindow();
  window->raise();
  // Set before the options are applied, so the command line's stitcher options act on a stitcher
  // that already has it.
  window->m_stitcher->m_wrap_neighbors = true;
  if (const std::optional<int> status = apply_stitcher_options(*window, line.options)) {
    road.ended_by_option_pass = true;
    return *status;
  }
  run_launch_actions(*window, line.launch);
  if (hooks.window_shown) hooks.window_shown(window.get());

  // A hook can supply the installed memory figure instead of the machine's own.
  const bool go_on = hooks.installed_ram_kilobytes
                         ? check_installed_ram(window.get(), hooks.installed_ram_kilobytes())
                         : window->checkRam();
  // Stays 1 when the user chooses to quit at the memory check, so the event loop never runs.
  int status = 1;
  if (go_on) {
    status = run_event_loop();
  } else {
    vw::vw_out(vw::DebugMessage, "console") << "User opted to quit due to limited RAM" << std::endl;
  }
  return status;
}
