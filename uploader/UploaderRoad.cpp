// The uploader's road of start-up: see UploaderRoad.h.
#include "uploader/UploaderRoad.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <vw/Core/Cache.h>
#include <vw/Core/Exception.h>
#include <vw/Core/Log.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "common/Global.h"
#include "common/ProductName.h"
#include "uploader/CommandLine.h"
#include "uploader/SimpleUploadWindow.h"
#include "uploader/StitcherRoad.h"
#include "uploader/UnexpectedErrorReport.h"

namespace {

// Size in bytes given to the vw system cache before the uploader window is built, 256 * 1024 *
// 1024.
constexpr std::size_t kUploaderBlockCacheBytes = 268435456;  // 256 MiB

// Says why the pass ends the run, on standard error and in the log.
int refuse(const std::string& text) {
  // The error goes to both stderr and the log, and the 1 is returned so callers can hand it
  // straight back as the exit status with "return refuse(...)".
  std::fputs(text.c_str(), stderr);
  vw::vw_out(vw::ErrorMessage, "console") << text << std::flush;
  return 1;
}

// For example, "--frobnicate" yields "don't understand arg '--frobnicate'" and status 1; an option
// with too few values following it also ends up here.
int not_understood(const QString& arg) {
  return refuse("don't understand arg '" + arg.toStdString() +
                "'\nUse --help option for usage message\n");
}

}  // namespace

std::optional<int> uploader_option_pass(const QStringList& args, SimpleUploadWindow& window,
                                        UploaderOptions& options, std::istream& in) {
  // Applied before the loop, so a later "--password" replaces it.
  if (const std::optional<std::string> password = password_from_environment()) {
    window.set_password(*password);
    options.password = true;
  }
  const int n = static_cast<int>(args.size());
  // Index 0 is the program name.
  for (int i = 1; i < n; ++i) {
    const QString& arg = args[i];
    // The option's values, present only when `count` of them follow it.
    const auto has = [&](int count) { return i + count < n; };
    // text and whole advance i before reading, so the loop's own ++i then moves past the consumed
    // value.
    const auto text = [&] { return args[++i].toStdString(); };
    // atoi gives 0 for a non-number instead of failing, so "--timeout abc" sets a timeout of 0.
    const auto whole = [&] { return std::atoi(args[++i].toUtf8().constData()); };

    if (arg == "-u" || arg == "--nolog" || arg == "--batch-mode" || arg == "--xvfb") {
      // Early options and the virtual display: start-up took them.
    } else if ((arg == "--malloc-gb" || arg == "--set-version") && has(1)) {
      // Only the value is skipped here.
      ++i;
    } else if (arg == "--server" && has(1)) {
      window.set_server(text());
    } else if (arg == "--filename" && has(1)) {
      window.set_filename(text());
      options.image = true;
    } else if (arg == "--title" && has(1)) {
      window.set_title(text());
      options.title = true;
    } else if (arg == "--description" && has(1)) {
      window.set_description(text());
    } else if (arg == "--username" && has(1)) {
      window.set_username(text());
      options.username = true;
    } else if (arg == "--password" && has(1)) {
      // With "-" as its value, the password is read from `in`; nullopt means nothing arrived
      // there.
      const std::optional<std::string> password = password_argument(text(), in);
      if (!password) return refuse("--password -: no password on standard input\n");
      window.set_password(*password);
      options.password = true;
    } else if (arg == "--tags") {
      // Words are gathered until the next argument is_option accepts, or the end of the list. For
      // example, "--tags a b --title T" adds "a b"; a bare "--tags" adds nothing and is not an
      // error, and repeated "--tags" are joined with one blank.
      for (; has(1) && !is_option(args[i + 1].toStdString());) {
        if (!options.tags.empty()) options.tags += ' ';
        options.tags += text();
      }
    } else if (arg == "--dry-run") {
      // The upload engine refuses dry runs: the run ends here, before the
      // window shows.
      try {
        window.set_dry_run(true);
      } catch (const vw::Aborted& e) {
        return refuse(std::string(e.what()) + "\n");
      }
    } else if (arg == "--upload-private") {
      window.set_private(true);
    } else if (arg == "--timeout" && has(1)) {
      window.set_timeout(whole());
    } else if (arg == "--select-interval" && has(1)) {
      // atof gives 0.0 for a non-number.
      window.set_select_interval(std::atof(args[++i].toUtf8().constData()));
    } else if (arg == "--nconnections" && has(1)) {
      window.set_nconnection(whole());
    } else if (arg == "--upload-band-size" && has(1)) {
      window.set_upload_band_size_tiles(whole());
    } else if (arg == "--max-tiles-per-post" && has(1)) {
      window.set_max_tiles_per_post(whole());
    } else if (arg == "--resume-upload" && has(3)) {
      // Three separate statements fix the reading order id, band_x, y; as arguments in a single
      // call, their evaluation order would be unspecified.
      const int id = whole();
      const int band_x = whole();
      const int y = whole();
      window.set_resume(id, band_x, y);
    } else if (arg == "--help") {
      upload_usage();
      return 0;
    } else {
      return not_understood(arg);
    }
  }
  // nullopt tells the caller the run goes on.
  return std::nullopt;
}

int run_uploader_road(UploaderRoad& road) {
  vw::vw_system_cache().resize(kUploaderBlockCacheBytes);
  auto window = std::make_unique<SimpleUploadWindow>();
  is_uploader = true;
  window->setWindowTitle(QString::fromStdString(std::string("Velmora ") + ProductName::default_uname +
                                                " " + ProductName::version()));

  UploaderOptions options;
  if (const std::optional<int> status = uploader_option_pass(road.args, *window, options, std::cin)) {
    road.ended_by_option_pass = true;
    return *status;
  }
  // Tags are handed over only once the pass is complete, because each "--tags" adds to them.
  window->set_tags(options.tags);
  // Only interactive runs check for a new version.
  if (!global::batch_mode) window->check_version();
  window->show();
  window->activateWindow();
  window->raise();
  // All four of image, title, username and password are required.
  if (options.starts_by_itself()) {
    // As if the user pressed Upload, once the loop runs.
    auto* upload = window->findChild<QAbstractButton*>("uploadButton");
    // The button is the timer's context object, so if it is gone before the delay ends, the click
    // never happens.
    QTimer::singleShot(kAutomaticUploadDelayMs, upload, &QAbstractButton::click);
  }

  // Stays 1 if the event loop throws.
  int status = 1;
  try {
    status = run_event_loop(770, "Running simple upload");
  } catch (const std::exception& e) {
    // Receives the same number and text as run_event_loop, then the report is shown at once,
    // before returning.
    global::unexpected_exception(e, "main", 770, "Running simple upload");
    global::report_unexpected_exception_to_user();
    status = 1;
  }
  return status;
}
