// Saving the stitcher window's project: asking for its name, the checks a
// name must pass (a file name left, room for the estimated stitch, leave to
// replace an existing project), and the save itself: the project file, the
// data folder beside it, and the running log, which moves into the data
// folder the first time the project is saved there. Also the earlier stitch
// of a project stitched again: set aside before the first save, put back when
// the new stitch does not finish, dropped when it does.
#include "uploader/StitcherWindow.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include <vw/Core/Log.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/AtomicFile.h"
#include "common/FilenameUtils.h"
#include "common/Global.h"
#include "common/LogFile.h"
#include "common/NumberUtils.h"
#include "common/SystemUtils.h"
#include "libupload/Utils.h"
#include "uploader/BatchDialog.h"
#include "uploader/Settings.h"
#include "velmora-common/Paths.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

std::ostream& log(int level) { return vw::vw_out(level, "console"); }

constexpr char blanks[] = " \t\f\v\n\r";
constexpr char project_suffix[] = ".velmora";

std::string trim_blanks(std::string const& text) {
  std::size_t const first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The "Drive space" box: true when the user goes on anyway. In batch mode
// nobody could answer it: the run ends with the batch error.
bool continue_despite_little_space(int pictures, unsigned long needed, unsigned long available) {
  std::string const text = velmora::string_printf(
      "The drive you have chosen may not have enough disk space.  It is estimated that this panorama of %d "
      "images will require %lu MB of free space.  This drive has only %lu MB free.\n\nDo you want to choose "
      "another location to save this panorama or continue anyway?",
      pictures, needed, available);
  if (global::batch_mode) {
    LOG_DIALOG("Drive space", text);
    return false;
  }
  QMessageBox box(QMessageBox::Warning, "Drive space", QString::fromStdString(text));
  box.addButton(QObject::tr("Choose Location"), QMessageBox::NoRole);
  QPushButton* go_on = box.addButton(QObject::tr("Continue Anyway"), QMessageBox::YesRole);
  box.exec();
  return box.clickedButton() == go_on;
}

// Removes what stands at path (a folder with everything in it when
// recursive); an error text naming it when that fails.
std::string remove_existing(std::string const& path, bool recursive) {
  std::error_code error;
  if (recursive)
    std::filesystem::remove_all(path, error);
  else
    std::filesystem::remove(path, error);
  if (!error) return "";
  return "Can't delete " + path + ": " + error.message();
}

namespace fs = std::filesystem;

// Written into the set-aside folder once every earlier entry is in it: from
// then on whatever else stands in the data directory is the new stitch's.
constexpr char all_set_aside_marker[] = ".all-set-aside";

// Entries of a data directory that stay in place across stitches: the log
// files ("log*.txt"), the lock file of a command-line stitch, and the
// set-aside folder itself.
bool stays_in_place(std::string const& name) {
  bool const log_file =
      name.rfind("log", 0) == 0 && name.size() >= 7 && name.compare(name.size() - 4, 4, ".txt") == 0;
  return log_file || name == "lock" || name == StitcherWindow::earlier_stitch_folder;
}

std::vector<fs::path> entries_of(fs::path const& folder) {
  std::vector<fs::path> entries;
  for (auto const& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
  return entries;
}

std::string whole_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in || !bytes) throw std::runtime_error("can't read " + path.string());
  return bytes.str();
}

}  // namespace

// --- Names ------------------------------------------------------------------------

std::string canonicalBase(std::string const& name) {
  std::string const whole = trim_blanks(name);
  // The dialog gives the folder with the typed name, so blanks around the
  // name itself are inside the text.
  std::size_t const slash = whole.rfind('/');
  std::string const folder = slash == std::string::npos ? "" : whole.substr(0, slash + 1);
  std::string file = trim_blanks(slash == std::string::npos ? whole : whole.substr(slash + 1));
  std::size_t const suffix = sizeof project_suffix - 1;
  if (file.size() >= suffix && file.compare(file.size() - suffix, suffix, project_suffix) == 0)
    file.resize(file.size() - suffix);
  if (file.empty()) return "";
  return folder + file;
}

float space_required_megabytes(long long pixels, int pass2_levels, bool half_size) {
  float const per_megapixel = 0.28f * std::pow(4.0f, float(2 - pass2_levels)) + 0.35f;
  return float(pixels) / 1000000.0f * (half_size ? 0.25f : 1.0f) * per_megapixel;
}

bool StitcherWindow::checkVelmoraFilename(QString const& qpath) {
  std::string const path = qpath.toStdString();

  ImageLayout const& layout = m_stitcher->m_image_layout;
  long long const pixels = layout.num_total_input_pixels();
  bool const half_size = g_settings->value("halfSize", false).toBool();
  double const estimate =
      significant_figures(space_required_megabytes(pixels, VelmoraStitcher::m_pass2_levels, half_size), 2);
  unsigned long const needed = estimate > 0 ? static_cast<unsigned long>(std::lround(estimate)) : 0;
  std::string const folder = QFileInfo(qpath).absolutePath().toStdString();
  unsigned long available = 0;
  bool const known = m_disk_free_space ? m_disk_free_space(folder, available) : disk_free_space(folder, available);
  if (known) {
    log(vw::InfoMessage) << "StitcherWindow::checkVelmoraFilename: num_total_input_pixels=" << pixels
                         << ", megabytes needed=" << needed << " have=" << available << "\n";
    if (available < needed && !continue_despite_little_space(layout.num_images(), needed, available)) return false;
  } else {
    log(vw::WarningMessage) << "StitcherWindow::checkVelmoraFilename: Unable to calculate free disk space.\n";
  }

  std::string const base = canonicalBase(path);
  log(vw::DebugMessage) << "base_path=(" << base << ")\n";
  if (base.empty()) {
    critical_message(this, "Invalid filename", "Filename cannot be empty.", "checkVelmoraFilename", __LINE__);
    return false;
  }

  std::string const file = VelmoraStitcher::velmora_file_from_base(base);
  log(vw::DebugMessage) << "velmora_path=(" << file << ")\n";
  std::string const dir = VelmoraStitcher::data_directory_from_velmora_file(file);
  bool const file_exists = filename_exists(file);
  bool const dir_exists = filename_exists(dir);
  if (!file_exists && !dir_exists) return true;

  std::string question;
  if (file_exists && dir_exists)
    question = file + " and " + dir + " already exist";
  else
    question = (file_exists ? file : dir) + " already exists";
  question += ".  Overwrite?";
  if (!global::batch_mode) {
    int const answer = QMessageBox::question(this, "File already exists", QString::fromStdString(question),
                                             QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Ok) return false;
  }

  // The project file is a file: a folder of that name is not deleted.
  std::string error = file_exists ? remove_existing(file, false) : "";
  if (error.empty() && dir_exists) error = remove_existing(dir, true);
  if (!error.empty()) {
    information_message(this, "Error", error);
    return false;
  }
  return true;
}

// --- Saving -------------------------------------------------------------------------

bool StitcherWindow::promptAndSave() {
  log(vw::WarningMessage) << "promptAndSave\n";
  // A project whose file could not be read gets a new name rather than
  // replacing that file.
  bool const named_here = m_stitcher->m_velmora_filename.empty() || m_project_file_unreadable;
  if (named_here) {
    if (global::batch_mode) {
      LOG_DIALOG("Save Velmora panorama",
                 "The panorama has no project name to be saved under.  Give one with --save-as.");
      return false;
    }
    QString answer;
    for (;;) {
      log(vw::WarningMessage) << "getSaveFileName\n";
      answer = stitcher_dialogs().save_file_name(this, tr("Save Velmora panorama"), getSaveDir(),
                                                 tr("Velmora panorama (*.velmora)"));
      log(vw::WarningMessage) << "raw_path=(" << answer.toStdString() << ")\n";
      if (answer.isEmpty()) return false;
      if (checkVelmoraFilename(answer)) break;
      if (global::threw_exception) return false;
    }
    m_stitcher->m_velmora_filename = VelmoraStitcher::velmora_file_from_base(canonicalBase(answer.toStdString()));
    m_project_file_unreadable = false;
    setSaveDir(QString::fromStdString(m_stitcher->m_velmora_filename));
  }
  if (!save()) {
    // The name was never saved under: the next save asks again.
    if (named_here) m_stitcher->m_velmora_filename.clear();
    return false;
  }
  if (named_here) setCurrentFile(QString::fromStdString(m_stitcher->m_velmora_filename));
  return true;
}

void StitcherWindow::on_actionSave_Velmora_triggered() { promptAndSave(); }

bool StitcherWindow::save() {
  std::string const path = m_stitcher->m_velmora_filename;
  if (path.empty()) {
    global::store_exception(std::make_unique<std::runtime_error>("save to a null filename"));
    QCoreApplication::exit(1);
    return false;
  }
  std::string const dir = m_stitcher->data_directory();
  log(vw::DebugMessage) << "velmora saved to filename " << path << "\n";
  log(vw::DebugMessage) << "data dir " << dir << "\n";

  if (m_project_file_unreadable) {
    information_message(this, "Error",
                        "The project file " + path +
                            " could not be read when it was opened, so it is not replaced.  Save the panorama "
                            "under a new name.");
    return false;
  }
  // An older project named by "--save-as" goes now, at the first save.
  if (!replace_project_at_first_save()) return false;
  try {
    m_stitcher->to_xml().to_file(path);
  } catch (std::exception const& e) {
    information_message(this, "Error", "Can't save the panorama to " + path + ".\n\n" + e.what());
    return false;
  }
  m_paths_corrected = false;
  update_ui_enables();

  bool const dir_existed = filename_is_directory(dir);
  std::error_code error;
  // The folder follows the umask, like any folder of the user's.
  std::filesystem::create_directories(dir, error);
  if (error || !filename_is_directory(dir)) {
    information_message(this, "Error",
                        "Can't create folder " + dir + ".  Perhaps you don't have write permission there?");
    m_stitcher->m_velmora_filename.clear();
    return false;
  }

  m_title_velmora_name_state = extract_velmora_name(path);
  set_title();

  std::string const old_log = current_log();
  if (!dir_existed && !old_log.empty()) {
    std::string const new_log = dir + "/" + generate_log_filename();
    log(vw::ErrorMessage) << "Going to copy " << old_log << " to " << new_log << "\n";
    std::error_code copy_error;
    std::filesystem::copy_file(old_log, new_log, copy_error);
    if (copy_error) {
      log(vw::WarningMessage) << "Unable to copy log, continuing in this one\n";
    } else if (redirect_log(new_log)) {
      if (m_temporary_log) std::filesystem::remove(old_log, copy_error);
      m_temporary_log = false;
    }
  }
  return true;
}

// --- The earlier stitch of a re-stitch ----------------------------------------------
//
// Every step leaves the data directory in a state that restore_earlier_stitch
// can finish after a crash: the project file's copy is written first (without
// it the folder holds nothing that is not also in place), the marker last; a
// restore removes the new stitch's entries only while the marker is there,
// and the copy only once the project file is back.

bool StitcherWindow::set_aside_earlier_stitch() {
  m_earlier_stitch = NO_EARLIER_STITCH;
  std::string const project = m_stitcher->m_velmora_filename;
  // An older project named by "--save-as" is replaced by the first save, as
  // the command line asked.
  if (project.empty() || m_project_file_unreadable || project == m_replace_at_first_save) return true;
  fs::path const data = m_stitcher->data_directory();
  fs::path const folder = data / earlier_stitch_folder;
  std::error_code error;
  if (!fs::is_regular_file(project, error) || !fs::is_directory(data, error)) return true;
  // A folder that an earlier put-back could not empty goes back first.
  if (fs::exists(folder, error) && !restore_earlier_stitch(project)) return false;

  std::vector<fs::path> moved;
  bool created = false;
  try {
    std::vector<fs::path> entries;
    for (fs::path const& entry : entries_of(data))
      if (!stays_in_place(entry.filename().string())) entries.push_back(entry);
    if (entries.empty()) return true;  // a data directory with logs only: nothing to lose
    created = fs::create_directory(folder);
    if (!created) throw std::runtime_error("something named " + folder.string() + " stands in the way");
    write_file_atomically((folder / fs::path(project).filename()).string(), whole_file(project));
    for (fs::path const& entry : entries) {
      fs::rename(entry, folder / entry.filename());
      moved.push_back(entry);
    }
    write_file_atomically((folder / all_set_aside_marker).string(), "");
  } catch (std::exception const& e) {
    bool back = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      fs::rename(folder / it->filename(), *it, error);
      back = back && !error;
    }
    if (back && created) fs::remove_all(folder, error);
    information_message(this, "Error",
                        "Can't set the earlier stitch of " + project + " aside in " + folder.string() + ": " +
                            e.what() + "\n\nThe stitch does not start." +
                            (back ? "" : "  Part of the earlier stitch is still in that folder; opening the "
                                         "project puts it back."));
    return false;
  }
  std::string names;
  for (fs::path const& entry : moved) names += " " + entry.filename().string();
  log(vw::InfoMessage) << "Set the earlier stitch of " << project << " aside in " << folder.string() << ":"
                       << names << "\n";
  m_earlier_stitch = EARLIER_SET_ASIDE;
  m_earlier_stitch_project = project;
  return true;
}

void StitcherWindow::put_back_earlier_stitch() {
  if (m_earlier_stitch != EARLIER_SET_ASIDE) return;
  m_earlier_stitch = EARLIER_PUT_BACK;
  restore_earlier_stitch(m_earlier_stitch_project);
}

void StitcherWindow::drop_earlier_stitch() {
  if (m_earlier_stitch != EARLIER_SET_ASIDE) return;
  m_earlier_stitch = NO_EARLIER_STITCH;
  fs::path const folder =
      fs::path(VelmoraStitcher::data_directory_from_velmora_file(m_earlier_stitch_project)) / earlier_stitch_folder;
  // The copy first: a folder without it is never put back over the new stitch.
  std::error_code error;
  fs::remove(folder / fs::path(m_earlier_stitch_project).filename(), error);
  if (!error) fs::remove_all(folder, error);
  if (error)
    log(vw::WarningMessage) << "Unable to delete the earlier stitch in " << folder.string() << ": "
                            << error.message() << "\n";
  else
    log(vw::InfoMessage) << "Deleted the earlier stitch in " << folder.string() << "\n";
}

bool StitcherWindow::restore_earlier_stitch(std::string const& project) {
  fs::path const data = VelmoraStitcher::data_directory_from_velmora_file(project);
  fs::path const folder = data / earlier_stitch_folder;
  std::string const copy_name = fs::path(project).filename().string();
  fs::path const copy = folder / copy_name;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return true;
  try {
    if (!fs::exists(copy)) {
      // Set aside no further than the folder, or put back all but the folder.
      fs::remove_all(folder);
      log(vw::InfoMessage) << "Deleted " << folder.string() << ", which held nothing to put back\n";
      return true;
    }
    if (fs::exists(folder / all_set_aside_marker)) {
      for (fs::path const& entry : entries_of(data))
        if (!stays_in_place(entry.filename().string())) fs::remove_all(entry);
      fs::remove(folder / all_set_aside_marker);
    }
    for (fs::path const& entry : entries_of(folder))
      // The copy, and a temporary of it that a crash left, stay.
      if (entry.filename().string().rfind(copy_name, 0) != 0) fs::rename(entry, data / entry.filename());
    write_file_atomically(project, whole_file(copy));
    fs::remove(copy);
    fs::remove_all(folder);
  } catch (std::exception const& e) {
    information_message(this, "Error",
                        "Can't put the earlier stitch of " + project + " back from " + folder.string() + ": " +
                            e.what() + "\n\nWhat is not back yet stays in that folder; opening the project tries "
                            "again.");
    return false;
  }
  log(vw::InfoMessage) << "Put the earlier stitch of " << project << " back from " << folder.string() << "\n";
  return true;
}
