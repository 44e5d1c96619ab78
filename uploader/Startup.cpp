// Program start-up: see Startup.h.
#include "uploader/Startup.h"

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>
#include <curl/curl.h>
#include <vw/Core/Cache.h>
#include <vw/Core/Log.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>

#include "common/FilenameUtils.h"
#include "common/Global.h"
#include "common/LogFile.h"
#include "common/ProductName.h"
#include "common/SystemUtils.h"
#include "libupload/Log.h"
#include "libupload/Utils.h"
#include "uploader/BatchDialog.h"
#include "uploader/CommandLine.h"
#include "uploader/Settings.h"
#include "uploader/StitcherCommandLine.h"
#include "uploader/StitcherRoad.h"
#include "uploader/UnexpectedErrorReport.h"
#include "uploader/UploaderRoad.h"
#include "uploader/test_image_read_speed.h"
#include "uploader/xvfb.h"
#include "velmora-common/Paths.h"

namespace {

// Handed to the image library's process-wide block cache as the first step of run_velmora.
constexpr std::size_t kStitcherBlockCacheBytes = 536870912;  // 512 MiB

// The upload library hands this buffer whole lines under its own lock; each
// goes on into the image library's log at level 10 as a line of the calling
// thread, so no thread writes into another thread's line buffer.
class UploadLogToVwLog : public std::streambuf {
protected:
  // Each bulk write becomes one write to the image library's log; returning n tells the stream
  // every character was taken.
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    vw::vw_out(vw::WarningMessage, "console") << std::string(text, static_cast<std::size_t>(n));
    return n;
  }
  // Single characters arrive here; not_eof turns an end-of-file marker into a success value, so
  // the stream stays good.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) vw::vw_out(vw::WarningMessage, "console") << static_cast<char>(c);
    return traits_type::not_eof(c);
  }
};

// Function-local statics, built on first call and kept until the process ends, so the stream given
// to the upload library stays valid.
std::ostream& upload_log_stream() {
  static UploadLogToVwLog buffer;
  static std::ostream stream(&buffer);
  return stream;
}

// "--malloc-gb": a block of G GiB (clamped to 0 ... 2^32 - 1 bytes) held until
// the process ends. False when it cannot be had.
bool malloc_gigabytes(double gigabytes) {
  // Example: 1.5 gives 1610612736 bytes; 4 gives 4294967296, clamped below to 4294967295, which %g
  // prints as "mallocing 4 GB".
  double size = gigabytes * 1073741824.0;
  // The negated test also catches zero, negatives and NaN, for which every comparison is false.
  if (!(size > 0)) size = 0;  // NaN too
  if (size > 4294967295.0) size = 4294967295.0;
  const std::size_t bytes = static_cast<std::size_t>(size);
  std::printf("mallocing %g GB\n", static_cast<double>(bytes) / 1073741824.0);
  std::fflush(stdout);
  static void* block = nullptr;
  block = std::malloc(bytes);
  // A zero-byte request counts as success even when malloc returns null for it.
  return block != nullptr || bytes == 0;
}

// The host of the sharing service, the settings' organisation domain.
QString service_host() { return QUrl(QString::fromUtf8(outside::update_prefix.fallback)).host(); }

}  // namespace

bool load_pixmap(QPixmap& pixmap, const QString& path) {
  if (pixmap.load(path)) {
    vw::vw_out(vw::DebugMessage, "console") << "load_pixmap: Read " << path.toStdString() << std::endl;
    return true;
  }
  vw::vw_out(vw::DebugMessage, "console") << "load_pixmap: Couldn't read " << path.toStdString()
                                          << std::endl;
  return false;
}

std::optional<int> early_option_pass(const QStringList& args, EarlyOptions& options) {
  // Index 0, the program, is skipped; arguments this pass does not know are ignored here and stay
  // in args for the product's own parse.
  for (int i = 1; i < args.size(); ++i) {
    const QString& arg = args[i];
    // An option that needs a value but comes last matches none of the branches and is ignored
    // rather than rejected.
    const bool has_value = i + 1 < args.size();
    if (arg == "-u") {
      options.uploader_requested = true;
    } else if (arg == "--malloc-gb" && has_value) {
      // ++i consumes the value so it is not read as an option; a non-numeric value reads as 0 with
      // atof, allocates nothing and still succeeds.
      if (!malloc_gigabytes(std::atof(args[++i].toUtf8().constData()))) {
        std::fprintf(stderr, "malloc error\n");
        return 1;
      }
    } else if (arg == "--test-image-read-speed") {
      // Diagnostic commands end the pass at once with their own status, so options after them are
      // never read.
      return test_image_read_speed();
    } else if (arg == "--profile-vw-read-image-jpeg-rgb8") {
      return profile_vw_read_image_jpeg_rgb8();
    } else if (arg == "--profile-vw-read-image-jpeg-rgba8") {
      return profile_vw_read_image_jpeg_rgba8();
    } else if (arg == "--nolog") {
      options.log_file = false;
    } else if (arg == "--batch-mode") {
      global::batch_mode = true;
    } else if (arg == "--set-version" && has_value) {
      int major = 0, minor = 0, build = 0;
      // All three fields must parse: "2.1" yields 2 conversions and fails, while trailing text
      // after the third number is accepted.
      if (std::sscanf(args[++i].toUtf8().constData(), "%d.%d.%d", &major, &minor, &build) < 3) {
        std::fprintf(stderr, "bad version number\n");
        return 1;
      }
      version_major = major;
      version_minor = minor;
      version_build = build;
      vw::vw_out(vw::DebugMessage, "console")
          << "set version number to " << ProductName::version() << std::endl;
    } else if (arg == "--version") {
      std::printf("%s\n", ProductName::version().c_str());
      return 0;
    } else if (arg == "--excessive-log") {
      excessive_log();
    }
  }
  return std::nullopt;
}

std::string logged_command_line(const QStringList& args) {
  std::string line = "command:";
  // Example: prog --password abc -u gives "command: prog --password xxx -u"; index 0 is included.
  for (int i = 0; i < args.size(); ++i)
    line += " " + (i > 0 && args[i - 1] == "--password" ? std::string("xxx") : args[i].toStdString());
  return line;
}

bool runs_uploader(const std::string& argv0, bool uploader_requested) {
  return uploader_requested ||
         filename_sans_directory(argv0).find(ProductName::default_uname) != std::string::npos;
}

bool check_installed_ram(QWidget* parent, std::uint64_t kilobytes) {
  // The message shows megabytes as kilobytes / 1000, so 512000 KiB is shown as 512.
  if (kilobytes > 900000) return true;
  const std::string title = "Not enough RAM";
  const std::string name = ProductName::sname();
  const std::string text = velmora::string_printf(
      "Not enough RAM.\n\nYour computer has %d megabytes of RAM installed, which is not enough to "
      "safely run this application.  Please consider adding RAM to your computer.  %s needs a "
      "minimum of 1 gigabyte (1000 megabytes) with 2 gigabytes (2000 megabytes) or more "
      "recommended for fastest operation.\n\nIf you choose to continue, %s may not operate "
      "properly or may run unreasonably slowly.",
      static_cast<int>(kilobytes / 1000), ("Velmora " + name).c_str(), name.c_str());
  log_dialog_helper(title, text, "StitcherWindow", "checkRam", 410);
  // When the record just written has set global::threw_exception, no box is shown and the check
  // fails as a Quit would.
  if (global::threw_exception) return false;
  QMessageBox box(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(text),
                  QMessageBox::NoButton, parent);
  QPushButton* quit = box.addButton(QApplication::translate("StitcherWindow", "Quit"),
                                    QMessageBox::DestructiveRole);
  box.addButton(QApplication::translate("StitcherWindow", "Continue"), QMessageBox::AcceptRole);
  box.exec();
  // Any outcome other than the Quit button counts as continue.
  return box.clickedButton() != quit;
}

int run_velmora(int argc, char** argv, const StartupHooks& hooks) {
  vw::vw_system_cache().resize(kStitcherBlockCacheBytes);

  // Before the application exists, which connects to the display "DISPLAY"
  // names.
  bool started_display = false;
  // Each "--xvfb" starts a display; with several, DISPLAY names the last one started.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--xvfb") continue;
    const std::string display = start_xvfb();
    std::fprintf(stderr, "Started Xvfb on display %s\n", display.c_str());
    ::setenv("DISPLAY", display.c_str(), 1);
    started_display = true;
  }
  // A started display forces the xcb platform even over the user's QT_QPA_PLATFORM, so Qt connects
  // to that X server.
  if (started_display) {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }

  // Set before create_settings; Qt's default QSettings store is located by these names.
  QCoreApplication::setOrganizationName("Velmora");
  QCoreApplication::setOrganizationDomain(service_host());
  QCoreApplication::setApplicationName("Velmora");
  create_settings();
  std::fprintf(stderr, "%s\n", ProductName::vpvname_for_notes(ProductName::stitcher).c_str());

  // Qt takes its own options out of argv, "--title" among them on X (as
  // "-title"), which would swallow the panorama's title: the options are read
  // from the line as it was given.
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  QApplication app(argc, argv);
  // Numbers in files, logs and requests use the "C" conventions.
  std::setlocale(LC_NUMERIC, "C");

  const std::string logs_folder = get_logs_folder();
  std::error_code error;
  // The error_code overload does not throw; an existing folder is fine, and any failure shows up
  // in the is_directory check below.
  std::filesystem::create_directories(logs_folder, error);
  if (!std::filesystem::is_directory(logs_folder)) {
    std::fprintf(stderr, "Unable to create %s\n", logs_folder.c_str());
    return 1;
  }

  EarlyOptions early;
  // Runs after the logs folder exists but before the log file is opened, so its output goes to the
  // console; a status ends the run with no further clean-up.
  if (const std::optional<int> status = early_option_pass(args, early)) return *status;

  // The stitcher's "--help" writes only its usage text: before the log
  // file is opened, whose redirection is announced on standard output.
  if (!runs_uploader(argv[0], early.uploader_requested) && read_stitcher_command_line(args).usage) {
    stitch_usage();
    return 0;
  }

  // Unless "--nolog" was given, the log is redirected to a new file in the logs folder before the
  // run's record is written.
  if (early.log_file) redirect_log(logs_folder + generate_log_filename());
  vw::vw_out(vw::ErrorMessage, "console") << logged_command_line(args) << std::endl;
  if (global::batch_mode) vw::vw_out(vw::ErrorMessage, "console") << "entered batch mode" << std::endl;
  vw::set_debug_level(log_debug_level);

  const bool uploader = runs_uploader(argv[0], early.uploader_requested);
  vw::vw_out(vw::ErrorMessage, "console")
      << ProductName::vpvname_for_notes(uploader ? ProductName::uploader : ProductName::stitcher)
      << std::endl;
  vw::set_debug_level(log_debug_level);
  vw::vw_out(vw::ErrorMessage, "console") << "Starting " << argv[0] << std::endl;
  vw::vw_out(vw::ErrorMessage, "console") << ProductName::version_with_build_info(false) << std::endl;
  vw::vw_out(vw::ErrorMessage, "console") << "Computer stats: " << computer_stats() << std::endl;

  // The upload library is set to level 20 and writes into the image library's log through the
  // adapter above.
  velmora::set_vlog_level(20);
  velmora::set_vlog_output_stream(upload_log_stream());
  global::max_num_threads = num_cpus();
  // libcurl is set up process-wide before either road runs and torn down after it returns, except
  // when the road ended in its own option pass.
  curl_global_init(CURL_GLOBAL_ALL);

  int status = 1;
  // Only the stitcher's road is guarded by a catch; an exception from the uploader's road leaves
  // run_velmora.
  if (uploader) {
    UploaderRoad road;
    road.args = args;
    status = run_uploader_road(road);
    if (road.ended_by_option_pass) return status;
    curl_global_cleanup();
    return status;
  }

  StitcherRoad road;
  road.args = args;
  road.hooks = &hooks;
  try {
    status = run_stitcher_road(road);
  } catch (const std::exception& e) {
    global::unexpected_exception(e, "main", 1236, "Start application");
    global::report_unexpected_exception_to_user();
    status = 1;
  }
  if (road.ended_by_option_pass) return status;
  curl_global_cleanup();
  return status;
}
