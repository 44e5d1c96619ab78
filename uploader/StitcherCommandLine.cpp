// The stitcher's command line: see StitcherCommandLine.h.
#include "uploader/StitcherCommandLine.h"

#include <QCheckBox>
#include <QSettings>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextEdit>
#include <vw/Core/Log.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/Global.h"
#include "common/StringUtils.h"
#include "libupload/Utils.h"
#include "uploader/CommandLine.h"
#include "uploader/ScratchPath.h"
#include "uploader/Settings.h"
#include "uploader/StitcherWindow.h"
#include "uploader/ThumbnailGrid.h"
#include "uploader/UnexpectedErrorReport.h"
#include "uploader/VersionThread.h"
#include "velmora-common/ImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"
#include "velmora-common/XmlNode.h"

namespace fs = std::filesystem;

namespace {

// How many values an option takes; a list runs up to the next option.
constexpr int kList = -1;

// The options applied to the window, its stitcher, the settings or the
// process, with their value counts.
const std::map<std::string, int>& applied_options() {
  static const std::map<std::string, int> options = {
      // The window and its form.
      {"--images", kList}, {"--image-list", 1}, {"--nrows", 1}, {"--ncols", 1},
      {"--colfirst", 0}, {"--rowfirst", 0}, {"--leftward", 0}, {"--rightward", 0},
      {"--upward", 0}, {"--downward", 0}, {"--username", 1}, {"--password", 1},
      {"--max-tiles-per-post", 1}, {"--timeout", 1}, {"--nconnections", 1}, {"--label-levels", 0},
      // The per-run settings.
      {"--draft-composite", 0}, {"--half-size", 0}, {"--no-vignette-correction", 0},
      {"--large-blend-region", 0}, {"--mercator-projection", 0}, {"--use-vw-feature-matcher", 0},
      // The window's stitcher.
      {"--pass2-levels", 1}, {"--camera-linear", 0}, {"--force-vignette-correction", 0},
      {"--vignette-curve", 2}, {"--vignette-error-threshold", 2}, {"--vignette-trust-fraction", 1},
      {"--vignette-trust-all", 0}, {"--vignette-mark-thumbnails", 0}, {"--vignette-write-debug-files", 0},
      {"--vignette-error-image-style", 1}, {"--project-write-debug-file", 0}, {"--robust-matching", 0},
      {"--constrain-pan-tilt", 0}, {"--equalize-exposure-using-exif", 0}, {"--adjust-exposure", 1},
      {"--load-camera-response-curve", 1}, {"--save-matches", 1}, {"--load-matches", 1},
      {"--master", 1}, {"--save-as", 1},
      // The process.
      {"--max-num-threads", 1}, {"--cache-matches", 0}, {"--cache-features", 0}, {"--output-dir", 1},
      {"--debug-unexpected-exceptions", 0}, {"--output-ive", 0}, {"--set-version-check-url-prefix", 1},
  };
  return options;
}

// The options start-up read before the log existed, skipped here with their
// value counts; "--quit-after-start" is accepted and does nothing.
const std::map<std::string, int>& skipped_options() {
  static const std::map<std::string, int> options = {
      {"--batch-mode", 0}, {"--nolog", 0}, {"--xvfb", 0}, {"--set-version", 1},
      {"--malloc-gb", 1}, {"--quit-after-start", 0},
  };
  return options;
}

bool ends_with_velmora(std::string const& name) {
  // ".velmora" is eight characters, so shorter names fail the size test before any substring is
  // taken. The test ignores case, so "P.Velmora" counts as a project file.
  return name.size() >= 8 && string_to_lower(name.substr(name.size() - 8)) == ".velmora";
}

// The "--save-as" name's fault, or empty when the name will do.
std::string save_as_fault(std::string const& name) {
  // Only the last path component is checked, so "out/p.velmora" passes while "p.velmora/x" fails
  // for lack of a dot. The last dot decides: "a.b.velmora" passes.
  const std::string component = fs::path(name).filename().string();
  const std::size_t dot = component.rfind('.');
  if (dot == std::string::npos || string_to_lower(component.substr(dot)) != ".velmora")
    return "--save-as filename must end in '.velmora'\n";
  // This is reached only when the suffix matched. A dot at index 0 means the name is just
  // ".velmora", with nothing before the suffix.
  if (dot == 0) return "--save-as filename cannot be empty\n";
  return "";
}

bool readable_file(std::string const& path) {
  std::error_code error;
  // A directory is refused before the open test. If is_directory itself fails, the error is
  // swallowed and the ifstream open test alone decides.
  if (fs::is_directory(path, error)) return false;
  return std::ifstream(path).good();
}

// The fault of the values of an option that would otherwise reach an
// assertion or an unreadable file later, or empty.
std::string value_fault(StitcherOption const& option) {
  // Each option reaching this point already holds exactly its declared count of values. So
  // values[0] exists for "--save-as" and every other single-value option; the empty case only
  // guards zero-value names.
  const std::string& name = option.name;
  if (name == "--save-as") return save_as_fault(option.values[0]);
  const std::string& value = option.values.empty() ? std::string() : option.values[0];
  // atoi yields 0 for text that is not a number, so "many" is refused as 0. It reads only the
  // leading digits, so "4x" passes as 4.
  if (name == "--max-num-threads" && std::atoi(value.c_str()) <= 0)
    return "--max-num-threads needs a positive number of threads, not '" + value + "'\n";
  // For example, "0", "1000" and "abc" are refused, while "12" is accepted.
  if ((name == "--nrows" || name == "--ncols") &&
      (std::atoi(value.c_str()) < 1 || std::atoi(value.c_str()) > 999))
    return name + " needs a number from 1 to 999, not '" + value + "'\n";
  if ((name == "--master" || name == "--load-matches" || name == "--load-camera-response-curve") &&
      !readable_file(value))
    return "Can't read '" + value + "' given with " + name + "\n";
  if (name == "--output-dir") {
    std::error_code error;
    // symlink_status does not follow links, so a dangling symbolic link at the path also counts as
    // existing and is refused.
    if (fs::exists(fs::symlink_status(value, error))) return "Scratch path " + value + " already exists\n";
  }
  return "";
}

// The launch fields an option sets; false when it is no launch option.
bool read_launch_option(std::string const& arg, StitcherLaunchOptions& launch) {
  // The flags are only ever set to true, so options accumulate. For example, "--stitch --upload"
  // gives the same fields as "--stitch-upload".
  if (arg == "--stitch" || arg == "--align") {
    launch.auto_stitch = true;
  } else if (arg == "--stitch-upload" || arg == "--align-upload") {
    launch.auto_stitch = launch.upload = true;
  } else if (arg == "--stitch-quit" || arg == "--align-quit") {
    launch.auto_stitch = launch.quit_after_stitch = true;
  } else if (arg == "--stitch-upload-quit" || arg == "--align-upload-quit") {
    launch.auto_stitch = launch.upload = launch.quit_after_upload = true;
  } else if (arg == "--upload") {
    launch.upload = true;
  } else if (arg == "--upload-quit") {
    launch.upload = launch.quit_after_upload = true;
  } else if (arg == "--exit-after-blend") {
    launch.exit_after_blend = true;
  } else if (arg == "--upload-private") {
    launch.upload_private = true;
  } else {
    return false;
  }
  return true;
}

StitcherCommandLine& reject(StitcherCommandLine& line, std::string const& message) {
  // Any end_status makes start-up stop before the window is built. Status 1 is paired with a
  // message for standard error.
  line.end_status = 1;
  line.message = message;
  return line;
}

StitcherCommandLine& reject_argument(StitcherCommandLine& line, std::string const& arg) {
  return reject(line, "don't understand arg '" + arg + "'\nUse --help option for usage message\n");
}

// Neither reports bad input: text that is not a number becomes 0 or 0.0.
int to_int(std::string const& text) { return std::atoi(text.c_str()); }
float to_float(std::string const& text) { return static_cast<float>(std::atof(text.c_str())); }

void log_at(vw::MessageLevel level, std::string const& text) {
  vw::vw_out(level, "console") << text << std::flush;
}

// "--image-list": the lines up to the first empty one, line ends removed.
void add_image_list(StitcherWindow& window, std::string const& file) {
  // A file that cannot be opened is reported as an unexpected error and adds no images; it does
  // not throw. So the error path in apply_stitcher_options never sees it.
  log_at(vw::DebugMessage, "Reading images from " + file + "\n");
  std::ifstream in(file);
  if (!in) {
    log_at(vw::WarningMessage, "Error opening file\n");
    global::unexpected_exception(std::runtime_error("Opening image list file"), "main", 866, "Opening image list");
    global::report_unexpected_exception_to_user();
    return;
  }
  QStringList paths;
  std::string line;
  while (std::getline(in, line)) {
    // The carriage return is stripped first, so a CRLF file's blank line still counts as empty.
    // For example, "a.jpg\r\n\r\nb.jpg" yields only a.jpg.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    paths << QString::fromStdString(line);
  }
  window.add_images_with_dialog(paths);
}

void relayout_grid(StitcherWindow& window) { window.m_grid->relayout(true); }

void set_major_size(StitcherWindow& window, int size) {
  log_at(vw::DebugMessage, velmora::string_printf("setting major_size to %d\n", size));
  // The layout's size is set before the relayout so the grid is rebuilt with the new value. The
  // spin box is then updated only to show it.
  window.m_stitcher->m_image_layout.m_major_size = size;
  relayout_grid(window);
  // The spin box's own change would relay out a second time.
  const QSignalBlocker quiet(window.ui.majorSizeSpinBox);
  window.ui.majorSizeSpinBox->setValue(size);
}

std::string read_password(std::string const& value) {
  // Any value other than "-" is used as given, after a warning on standard error.
  if (value != "-") {
    std::fprintf(stderr,
                 "Warning: a password on the command line can be read by every user of this computer; "
                 "use the variable %s or \"--password -\" to give it on standard input\n",
                 upload_password_variable);
    return value;
  }
  std::string password;
  // Only the first line of standard input is read. Empty input gives an empty password.
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

std::shared_ptr<VelmoraStitcher> read_stitcher(std::string const& file) {
  auto stitcher = std::make_shared<VelmoraStitcher>();
  // A load failure propagates as an exception. For "--master", apply_stitcher_options turns it
  // into exit status 1.
  stitcher->from_xml(XmlNode::from_file(file));
  return stitcher;
}

// Applies one option; throws when a file it names cannot be loaded.
void apply_option(StitcherWindow& window, StitcherOption const& option) {
  const std::string& name = option.name;
  const std::vector<std::string>& v = option.values;
  VelmoraStitcher& stitcher = *window.m_stitcher;
  ImageLayout& layout = stitcher.m_image_layout;

  // The tables are tried before the chain of names. Each table entry only switches something on;
  // no option here turns it back off.
  static const std::map<std::string, const char*> settings_switches = {
      {"--draft-composite", "draftComposite"},       {"--half-size", "halfSize"},
      {"--large-blend-region", "largeBlendRegion"}, {"--mercator-projection", "mercatorProjection"},
      {"--use-vw-feature-matcher", "useVWFeatureMatcher"},
  };
  static const std::map<std::string, bool VelmoraStitcher::*> stitcher_switches = {
      {"--force-vignette-correction", &VelmoraStitcher::m_force_vignette_correction},
      {"--vignette-trust-all", &VelmoraStitcher::m_vignette_trust_all},
      {"--vignette-mark-thumbnails", &VelmoraStitcher::m_vignette_mark_thumbnails},
      {"--vignette-write-debug-files", &VelmoraStitcher::m_vignette_write_debug_files},
      {"--project-write-debug-file", &VelmoraStitcher::m_project_write_debug_file},
      {"--robust-matching", &VelmoraStitcher::m_robust_matching},
      {"--constrain-pan-tilt", &VelmoraStitcher::m_constrain_pan_tilt},
      {"--equalize-exposure-using-exif", &VelmoraStitcher::m_equalize_exposure_using_exif},
  };
  static const std::map<std::string, bool*> process_switches = {
      {"--cache-matches", &ImageMatchSet::s_use_disk_cache_for_matches},
      {"--cache-features", &ImageMatchSet::s_use_disk_cache_for_features},
      {"--debug-unexpected-exceptions", &global::debug_unexpected_exceptions},
      {"--output-ive", &global::output_ive},
  };

  if (auto key = settings_switches.find(name); key != settings_switches.end()) {
    g_settings->setValue(key->second, true);
  } else if (auto member = stitcher_switches.find(name); member != stitcher_switches.end()) {
    // A pointer to member, so the flag is set on this window's stitcher.
    stitcher.*(member->second) = true;
  } else if (auto flag = process_switches.find(name); flag != process_switches.end()) {
    *flag->second = true;
  } else if (name == "--images") {
    QStringList paths;
    for (std::string const& path : v) paths << QString::fromStdString(path);
    window.add_images_with_dialog(paths);
  } else if (name == "--image-list") {
    add_image_list(window, v[0]);
  } else if (name == "--nrows" || name == "--ncols") {
    set_major_size(window, to_int(v[0]));
  } else if (name == "--colfirst" || name == "--rowfirst") {
    // The paired options write one field, so the later of "--colfirst" and "--rowfirst" wins, as
    // options are applied in order. The same holds for the next two pairs.
    layout.m_row_first = name == "--rowfirst";
    relayout_grid(window);
    window.set_major_size_title();
  } else if (name == "--leftward" || name == "--rightward") {
    layout.m_rightward = name == "--rightward";
    relayout_grid(window);
  } else if (name == "--upward" || name == "--downward") {
    layout.m_downward = name == "--downward";
    relayout_grid(window);
  } else if (name == "--username") {
    window.ui.username->setText(QString::fromStdString(v[0]));
  } else if (name == "--password") {
    window.ui.password->setText(QString::fromStdString(read_password(v[0])));
  } else if (name == "--max-tiles-per-post") {
    window.set_max_tiles_per_post(to_int(v[0]));
  } else if (name == "--timeout") {
    window.set_timeout(to_int(v[0]));
  } else if (name == "--nconnections") {
    window.set_nconnection(to_int(v[0]));
  } else if (name == "--label-levels") {
    window.m_label_levels = true;
  } else if (name == "--no-vignette-correction") {
    g_settings->setValue("vignetteCorrection", false);
  } else if (name == "--pass2-levels") {
    // Set through the class rather than the window's stitcher object.
    VelmoraStitcher::m_pass2_levels = to_int(v[0]);
  } else if (name == "--camera-linear") {
    stitcher.m_nonlinear_camera = false;
  } else if (name == "--vignette-curve") {
    stitcher.set_vignette_curve(to_float(v[0]), to_float(v[1]));
  } else if (name == "--vignette-error-threshold") {
    stitcher.m_vignette_error_threshold_pair = to_float(v[0]);
    stitcher.m_vignette_error_threshold_global = to_float(v[1]);
  } else if (name == "--vignette-trust-fraction") {
    stitcher.m_vignette_trust_fraction = to_float(v[0]);
  } else if (name == "--vignette-error-image-style") {
    stitcher.m_vignette_error_image_style = to_int(v[0]);
  } else if (name == "--adjust-exposure") {
    stitcher.m_exposure_adjuster.set_global_offset(to_float(v[0]));
  } else if (name == "--load-camera-response-curve") {
    stitcher.m_exposure_adjuster.load_camera_response_curve(v[0]);
  } else if (name == "--save-matches") {
    stitcher.m_save_matches_filename = v[0];
    log_at(vw::DebugMessage, "Will save matches to " + v[0] + "\n");
  } else if (name == "--load-matches") {
    log_at(vw::DebugMessage, "Loading matches from " + v[0] + "\n");
    // The match file is read into the window's existing stitcher rather than a new one.
    stitcher.from_xml(XmlNode::from_file(v[0]));
  } else if (name == "--master") {
    stitcher.add_master(read_stitcher(v[0]));
  } else if (name == "--save-as") {
    // An older project of this name is replaced by the first save, once the
    // whole line was accepted and the stitch has begun.
    stitcher.m_velmora_filename = v[0];
    // replace_project_at_first_save consumes this name.
    window.m_replace_at_first_save = v[0];
  } else if (name == "--max-num-threads") {
    global::max_num_threads = to_int(v[0]);
  } else if (name == "--output-dir") {
    set_scratch_path(v[0]);
  } else if (name == "--set-version-check-url-prefix") {
    VersionThread::s_prefix = v[0];
  }
}

// Exceptions from these file-loading options become exit status 1 with a message. Those from any
// other option are rethrown.
bool names_a_file(std::string const& name) {
  return name == "--image-list" || name == "--master" || name == "--load-matches" ||
         name == "--load-camera-response-curve";
}

// Guards an automatic start the way start-up guards its own top level.
template <class Start>
void start_guarded(Start start, int line, const char* context) {
  // Only std::exception is caught and reported; the automatic start is not retried.
  try {
    start();
  } catch (std::exception const& e) {
    global::unexpected_exception(e, "main", line, context);
    global::report_unexpected_exception_to_user();
  }
}

}  // namespace

StitcherCommandLine read_stitcher_command_line(QStringList const& qargs) {
  std::vector<std::string> args;
  for (QString const& arg : qargs) args.push_back(arg.toStdString());

  StitcherCommandLine line;
  StitcherLaunchOptions& launch = line.launch;
  const int n = int(args.size());
  // Index 0 is the program, so scanning starts at 1. Each branch that takes values advances i past
  // them.
  for (int i = 1; i < n; ++i) {
    const std::string& arg = args[i];
    // For example, with args {prog, "--nrows", "3"} and i = 1, remaining is 1: enough for one
    // value.
    const int remaining = n - 1 - i;
    // Values run to the next option (or the end) for the lists.
    auto list_after = [&](int& index) {
      std::vector<std::string> values;
      while (index + 1 < n && !is_option(args[index + 1])) values.push_back(args[++index]);
      return values;
    };

    // Arguments after it are never examined. Arguments before it were, so an earlier rejected
    // argument wins.
    if (arg == "--help") {
      line.usage = true;
      line.end_status = 0;
      return line;
    }
    if (arg == "--test-ram-avail") {
      line.ram_test = true;
      line.end_status = 0;
      return line;
    }
    if (read_launch_option(arg, launch)) continue;
    // Without a following value, the option falls through to the final rejection as not
    // understood.
    if ((arg == "--title" || arg == "--description") && remaining >= 1) {
      (arg == "--title" ? launch.title : launch.description) = args[++i];
      continue;
    }
    if (arg == "--tags") {
      // Repeated "--tags" options keep appending. A "--tags" with no words leaves the tags
      // unchanged.
      for (std::string const& word : list_after(i)) launch.tags += (launch.tags.empty() ? "" : " ") + word;
      continue;
    }
    // A skipped option with too few values remaining falls through and is rejected as not
    // understood.
    if (auto skipped = skipped_options().find(arg);
        skipped != skipped_options().end() && remaining >= skipped->second) {
      i += skipped->second;
      continue;
    }
    if (auto known = applied_options().find(arg); known != applied_options().end()) {
      StitcherOption option{arg, {}};
      if (known->second == kList) {
        option.values = list_after(i);
      } else if (remaining >= known->second) {
        // Fixed counts take the next arguments whatever they look like. So "--username --stitch"
        // makes "--stitch" the user name.
        option.values.assign(args.begin() + i + 1, args.begin() + i + 1 + known->second);
        i += known->second;
      } else {
        return reject_argument(line, arg);
      }
      // Values are checked here, before anything is applied, so a bad value rejects the whole
      // line.
      if (const std::string fault = value_fault(option); !fault.empty()) return reject(line, fault);
      line.options.push_back(std::move(option));
      continue;
    }
    if (ends_with_velmora(arg)) {
      std::error_code error;
      // An fs::exists error counts as not found. Each later existing project file replaces the
      // earlier project_path.
      if (!fs::exists(arg, error)) return reject(line, "Can't find '" + arg + "'\n");
      launch.project_path = arg;
      continue;
    }
    return reject_argument(line, arg);
  }
  return line;
}

std::optional<int> apply_stitcher_options(StitcherWindow& window, std::vector<StitcherOption> const& options) {
  bool password_given = false;
  for (StitcherOption const& option : options) {
    try {
      // Options are applied in the order given. The first failing file option stops the loop, so
      // later options are not applied.
      apply_option(window, option);
    } catch (std::exception const& e) {
      if (!names_a_file(option.name)) throw;
      // values[0] is present because every option in names_a_file takes one value.
      std::fprintf(stderr, "Can't load '%s' given with %s: %s\n", option.values[0].c_str(), option.name.c_str(),
                   e.what());
      vw::vw_out(vw::ErrorMessage, "console")
          << "Can't load '" << option.values[0] << "' given with " << option.name << ": " << e.what() << std::endl;
      return 1;
    }
    // Only counted once the option has applied without throwing.
    password_given = password_given || option.name == "--password";
  }
  // The environment variable is read only when no "--password" option was applied.
  if (!password_given)
    if (const char* password = std::getenv(upload_password_variable))
      window.ui.password->setText(QString::fromUtf8(password));
  return std::nullopt;
}

void run_launch_actions(StitcherWindow& window, StitcherLaunchOptions const& launch) {
  if (!launch.project_path.empty()) {
    // Opening a project drops the name "--save-as" gave: nothing is replaced.
    window.m_replace_at_first_save.clear();
    // This runs before the form is filled and before any automatic start, so the stitch works on
    // the opened project.
    window.open_velmora(QString::fromStdString(launch.project_path), !launch.auto_stitch);
  }
  window.ui.panoramaTags->setText(QString::fromStdString(launch.tags));
  window.ui.panoramaTitle->setText(QString::fromStdString(launch.title));
  window.ui.panoramaDescription->setPlainText(QString::fromStdString(launch.description));
  // Only ever checks the box; without the option its state is left as it is.
  if (launch.upload_private) window.ui.panoramaPrivate->setChecked(true);
  if (!global::batch_mode) window.check_version();

  if (launch.auto_stitch) {
    // The flags go first: the stitch thread takes "exit after blend" when it
    // starts, and a stitch that fails at once must see them too.
    window.m_upload_requested = launch.upload;
    window.m_quit_after_upload = launch.quit_after_upload;
    window.m_quit_after_stitch = launch.quit_after_stitch;
    window.m_exit_after_blend = launch.exit_after_blend;
    log_at(vw::DebugMessage, "Automatically starting stitch\n");
    start_guarded([&] { window.on_doneSelectButton_clicked(); }, 1209, "Go to stitch1");
  } else if (launch.upload && !launch.project_path.empty()) {
    window.m_quit_after_upload = launch.quit_after_upload;
    window.ui.tabWidget->setCurrentIndex(3);
    log_at(vw::DebugMessage, "Automatically starting stitch\n");
    start_guarded([&] { window.on_uploadButton_clicked(); }, 1222, "Go to stitch2");
  }
}

bool StitcherWindow::replace_project_at_first_save() {
  // The member is emptied before any check, so only the first save can replace. A failed attempt
  // is not retried.
  const std::string path = std::exchange(m_replace_at_first_save, std::string());
  // Nothing to replace, or the project is now saved under another name. The save goes ahead either
  // way.
  if (path.empty() || path != m_stitcher->m_velmora_filename) return true;
  const std::string data = VelmoraStitcher::data_directory_from_velmora_file(path);
  std::error_code error;
  // A missing file is not an error: remove returns false and remove_all returns 0. So the message
  // below appears only when something was actually deleted.
  const bool file_removed = fs::remove(path, error);
  // When removing the file fails, its data folder is left alone and the error is reported.
  const std::uintmax_t data_removed = error ? 0 : fs::remove_all(data, error);
  if (!error) {
    if (file_removed || data_removed > 0)
      vw::vw_out(vw::InfoMessage, "console") << "Replaced the older project " << path << std::endl;
    return true;
  }
  information_message(this, "Error",
                      "Can't replace the existing project " + path + " and its folder " + data + ": " +
                          error.message());
  // False tells the caller the existing project could not be cleared.
  return false;
}
