// The window's side of a stitch: the checks made when the user leaves the
// Select Images tab (pictures present, grid complete, exposures consistent),
// the first save and the hand-over of the run's switches to the stitch
// thread, the thread's signals (preview ready, finished, cancelled or
// failed), pause and cancel, the confirmation when the window closes during a
// stitch, and the stitch-notes box.
//
// A cancel stops whatever follows pass 2 (an upload, an export) and joins it
// before the data directory goes, so no thread reads a tile that is being
// deleted. A stitch of a project that holds a stitch already sets the earlier
// one aside first: a cancel, a failure or a quit puts it back instead of
// deleting the data directory, and the finished stitch drops it.
#include "uploader/StitcherWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include <vw/Core/Cache.h>
#include <vw/Core/Log.h>

#include "common/Global.h"
#include "common/LogFile.h"
#include "common/ProductName.h"
#include "libupload/Utils.h"
#include "uploader/BatchDialog.h"
#include "uploader/ExportToImageDialog.h"
#include "uploader/ExportToImageThread.h"
#include "uploader/Settings.h"
#include "velmora-common/ImageLayout.h"
#include "velmora-common/Paths.h"
#include "velmora-common/StitcherImage.h"
#include "velmora-common/TileStatusSet.h"
#include "velmora-common/VelmoraImageMatchSet.h"
#include "velmora-common/VelmoraStitcher.h"

namespace {

std::ostream& log(int level = vw::DebugMessage) { return vw::vw_out(level, "console"); }

// The block cache's size before the end of the last stitch released it; the
// next stitch of this process gets it back.
std::size_t g_block_cache_before_release = 0;

bool vignette_correction_setting() { return g_settings->value("vignetteCorrection", false).toBool(); }

// A warning box through the batch-dialog logger: none once an error is stored.
void warning_message(QWidget* parent, std::string const& title, std::string const& text, int line) {
  log_dialog_helper(title, text, "StitcherWindow", "on_doneSelectButton_clicked", line);
  if (!global::threw_exception)
    QMessageBox::warning(parent, QString::fromStdString(title), QString::fromStdString(text));
}

// One key of the exposure table: ISO, exposure time (seconds) and f-number,
// -1 where the picture's metadata lacks the value.
struct Trio {
  float iso = -1, time = -1, fnumber = -1;

  // ISO x time / f-number^2 in single precision; 0 when any value is unknown.
  float exposure_value() const {
    if (iso == -1 || time == -1 || fnumber == -1) return 0;
    return iso * time / (fnumber * fnumber);
  }
};

// Keys of equal exposure value are one key.
struct TrioCompare {
  bool operator()(Trio const& a, Trio const& b) const { return a.exposure_value() < b.exposure_value(); }
};

template <class T>
float value_or_unknown(ImageMetadatum<T> const& datum) {
  return datum.valid() ? float(datum.value()) : -1.0f;
}

std::string column(float value, char const* format) {
  return value == -1 ? std::string("unknown") : velmora::string_printf(format, value);
}

}  // namespace

// --- Start checks ---------------------------------------------------------------

StitcherWindow::ExposureStatus exposures_equal(std::vector<std::shared_ptr<VelmoraStitcherImage>> const& pictures) {
  bool known_seen = false, unknown_seen = false, differ = false;
  double reference = 0;
  for (auto const& picture : pictures) {
    ImageMetadatum<double> const& exposure = picture->m_metadata.m_exposure;
    if (!exposure.valid()) {
      unknown_seen = true;
    } else if (!known_seen) {
      known_seen = true;
      reference = exposure.value();
    } else if (exposure.value() != reference) {
      differ = true;
    }
  }
  if (differ) return StitcherWindow::EXPOSURES_DIFFER;
  if (!known_seen) return StitcherWindow::ALL_EXPOSURES_UNKNOWN;
  if (unknown_seen) return StitcherWindow::SOME_EXPOSURES_UNKNOWN;
  return StitcherWindow::EXPOSURES_EQUAL;
}

std::string exposure_table(std::vector<std::shared_ptr<VelmoraStitcherImage>> const& pictures) {
  std::map<Trio, int, TrioCompare> counts;
  for (auto const& picture : pictures) {
    ImageMetadata const& m = picture->m_metadata;
    // A key already present keeps the values of the first picture seen with it.
    ++counts.try_emplace(Trio{value_or_unknown(m.m_iso), value_or_unknown(m.m_exposure_time),
                              value_or_unknown(m.m_aperture)},
                         0)
          .first->second;
  }
  std::string table = "#images     ISO  exposure_time  f_number\n\n";
  for (auto const& [trio, count] : counts)
    table += velmora::string_printf("%7.0f", double(count)) + "    " + column(trio.iso, "%7.0f") + "  " +
             column(trio.time, "%9.6f") + "  " + column(trio.fnumber, "f/%g") + "\n";
  return table;
}

std::string incomplete_grid_message(ImageLayout const& layout) {
  std::string const unit = layout.m_row_first ? "row" : "column";
  std::string const spin_unit = layout.m_row_first ? "column" : "row";
  int const lines = layout.m_row_first ? layout.m_size.y() : layout.m_size.x();
  if (lines == 1)
    return "Can't stitch panorama because the " + unit + " is missing images.  Please reduce 'Number of " +
           spin_unit + "s' or remove images and try again.";
  return "Can't stitch panorama because the last " + unit + " is missing images.  Please adjust 'Number of " +
         spin_unit + "s' or add or remove images and try again.";
}

void StitcherWindow::variable_exposure_message(ExposureStatus status) {
  std::string text;
  switch (status) {
    case EXPOSURES_DIFFER:
      text = "Warning: The pictures in this panorama have inconsistent exposure settings.";
      break;
    case SOME_EXPOSURES_UNKNOWN:
      text = "Warning: Some of the pictures in this panorama have unknown exposure.";
      break;
    case ALL_EXPOSURES_UNKNOWN:
      text = "Warning: All of the pictures in this panorama have unknown exposure.";
      break;
    case EXPOSURES_EQUAL:
      return;
  }
  text += "  The final panorama might have brightness inconsistencies.";
  std::string detail =
      "Usually it's best to shoot with ISO, exposure time, and aperture locked.  Your exposures were:\n\n" +
      exposure_table(m_stitcher->m_image_layout.m_images);

  QMessageBox box;
  box.setIcon(QMessageBox::Warning);
  box.setWindowTitle("Variable Exposure Warning");
  box.setTextFormat(Qt::PlainText);

  if (vignette_correction_setting() && !m_stitcher->m_force_vignette_correction) {
    text += status == EXPOSURES_DIFFER ? "  We recommend turning off vignette correction (VC)."
                                       : "  You might want to turn off vignette correction (VC).";
    detail += "\nVignette correction works best when exposures are consistent.";
    QPushButton* turn_off = box.addButton("Turn VC off", QMessageBox::YesRole);
    box.addButton("Keep VC on", QMessageBox::NoRole);
    box.setDefaultButton(turn_off);
    box.setText(QString::fromStdString(text));
    box.setDetailedText(QString::fromStdString(detail));
    if (global::batch_mode) {
      m_vc_turned_off = status == EXPOSURES_DIFFER;
    } else {
      box.exec();
      if (box.clickedButton() == turn_off) m_vc_turned_off = true;
    }
    log(vw::InfoMessage) << text << "\n" << detail << "\n";
    log(vw::InfoMessage) << "Vignette correction was initially on; "
                         << (global::batch_mode ? "batch mode" : "user") << " opted to "
                         << (m_vc_turned_off ? "turn it off" : "keep it on") << "\n";
    return;
  }

  if (m_stitcher->m_force_vignette_correction) text += "  Vignette correction forced on.";
  box.setDefaultButton(box.addButton("Ok", QMessageBox::YesRole));
  box.setText(QString::fromStdString(text));
  box.setDetailedText(QString::fromStdString(detail));
  if (!global::batch_mode) box.exec();
  log(vw::InfoMessage) << text << "\n" << detail << "\n";
}

void StitcherWindow::on_doneSelectButton_clicked() {
  ImageLayout const& layout = m_stitcher->m_image_layout;
  int const n = layout.num_images();
  if (n == 0) {
    warning_message(this, "No Images",
                    "Can't stitch panorama because there are no images to stitch.  Please add images and try again.",
                    __LINE__);
    return;
  }
  if (n == 1) {
    warning_message(this, "One Image",
                    "Can't stitch panorama because there is only one image to stitch.  Please add more images and "
                    "try again.\n\nIf you want to upload an image that has previously been stitched, please use the "
                    "separate Velmora " +
                        std::string(ProductName::default_uname) + " application.",
                    __LINE__);
    return;
  }
  if (n != layout.m_size.x() * layout.m_size.y()) {
    information_message(this, "Incomplete grid", incomplete_grid_message(layout));
    return;
  }

  ExposureStatus const status = exposures_equal(layout.m_images);
  if (status != EXPOSURES_EQUAL) variable_exposure_message(status);

  set_stitch_mode(STITCH_PASS1_MODE);
  ui.tabWidget->setCurrentIndex(1);
  // The first save already replaces the project file of an earlier stitch.
  if (set_aside_earlier_stitch()) {
    if (promptAndSave()) {
      stitchStep();
      return;
    }
    put_back_earlier_stitch();
  }
  ui.tabWidget->setCurrentIndex(0);
  set_stitch_mode(SELECT_MODE);
}

// --- The stitch thread ----------------------------------------------------------

void StitcherWindow::stitchStep() {
  log() << "Starting stitch...\n";
  m_stitcher->m_logfile = std::filesystem::path(current_log()).filename().string();
  save();  // the same save has just succeeded in promptAndSave

  // The block cache released by the end of an earlier stitch comes back.
  if (vw::vw_system_cache().max_size() == 0 && g_block_cache_before_release != 0)
    vw::vw_system_cache().resize(g_block_cache_before_release);

  m_stitch_thread.m_exit_after_blend = m_exit_after_blend;
  m_stitch_thread.m_vignette_correction = vignette_correction_setting() && !m_vc_turned_off;
  m_stitch_thread.m_stitcher = m_stitcher;
  m_stitch_thread.start(QThread::InheritPriority);
}

void StitcherWindow::blend_pass2_start() {
  set_stitch_mode(STITCH_PASS2_MODE);
  initializePanoramaDisplay();
  if (m_upload_requested) {
    log() << "Starting requested upload\n";
    ui.tabWidget->setCurrentIndex(3);
    begin_upload();
  } else {
    ui.tabWidget->setCurrentIndex(2);
  }
  if (m_export_requested && m_export_dialog) {
    log() << "Starting requested export\n";
    m_export_dialog->m_tile_status_set = m_stitcher->m_tile_status_set;
    m_export_dialog->export_image();
  }
}

void StitcherWindow::stitchFinished() {
  // finished() is the run's last report: the thread is ending, and must have
  // ended before a close asks whether a stitch runs.
  m_stitch_thread.wait();
  log() << "stitchFinished\n";
  if (m_earlier_stitch == EARLIER_PUT_BACK) {
    // The window closed first and put the earlier stitch back over this one.
    log() << "The earlier stitch was put back at the close: this stitch is not saved\n";
    return;
  }
  if (m_stitcher->m_match_set) m_stitcher->m_match_set->clear();
  save();
  drop_earlier_stitch();
  log_stats(nullptr);
  log() << "Done Saving Panorama\n";
  log() << "Resizing system cache to zero\n";
  if (std::size_t const size = vw::vw_system_cache().max_size()) g_block_cache_before_release = size;
  vw::vw_system_cache().resize(0);

  if (m_quit_after_stitch) {
    log() << "Automatically quitting after stitching\n";
    QApplication::closeAllWindows();
  } else {
    set_stitch_mode(STITCH_FINISHED_MODE);
    ui.tabWidget->setCurrentIndex(2);
  }
}

void StitcherWindow::stitchAborted(QString message) {
  m_stitch_thread.wait();
  log() << "stitchAborted" << (message.isEmpty() ? std::string() : ": " + message.toStdString()) << "\n";
  if (!message.isEmpty()) {
    // "exception" is the thread's failure; any other text is taken as one
    // too, so nothing of the project is deleted on an unknown report. An
    // earlier stitch set aside comes back.
    put_back_earlier_stitch();
    global::exception = std::make_unique<std::runtime_error>(
        message == "exception" ? std::string("Stitch thread exception")
                               : "Stitch thread aborted: " + message.toStdString());
    global::threw_exception = true;
    QCoreApplication::exit(1);
    return;
  }

  // The user cancelled.
  stop_what_follows_the_stitch();

  if (!current_log().empty()) {
    redirect_log(get_logs_folder() + generate_log_filename());
    m_temporary_log = true;
  }
  if (m_earlier_stitch != NO_EARLIER_STITCH) {
    // The data directory holds the earlier stitch (or held it until the
    // window put it back at a close).
    put_back_earlier_stitch();
  } else {
    std::string const data_directory = m_stitcher->data_directory();
    log() << "Deleting " << data_directory << "\n";
    std::error_code error;
    std::filesystem::remove_all(data_directory, error);
    if (error)
      log(vw::WarningMessage) << "Unable to delete " << data_directory << ": " << error.message() << "\n";
  }

  init_stitch_and_upload_modes();
  ui.tabWidget->setCurrentIndex(0);
}

void StitcherWindow::stop_what_follows_the_stitch() {
  // What follows pass 2 reads the tiles about to be deleted: it ends first
  // (the stitch already woke it by abandoning its tiles).
  m_export_requested = false;
  if (m_export_dialog) {
    // Requested, following pass 2, or just woken by the abandoned tiles: it
    // goes with the stitch, silently (the user asked for the cancel).
    log() << "Stopping the export of the cancelled stitch\n";
    m_export_dialog.reset();
  }
  if (m_upload_thread.isRunning()) {
    log() << "Stopping the upload that followed the stitch\n";
    stop_worker(m_upload_thread);
  }
}

// --- Pause, cancel, close -------------------------------------------------------

void StitcherWindow::on_pauseStitchButton_clicked() {
  if (!m_stitch_thread.isRunning()) return;
  if (m_paused) {
    log() << "resuming stitcher\n";
    m_stitch_thread.unpause();
    m_paused = false;
    ui.pauseStitchButton->setText(" Pause ");
    ui.cancelStitchButton->setEnabled(true);
  } else {
    log() << "pausing stitcher\n";
    m_stitch_thread.pause();
    m_paused = true;
    ui.pauseStitchButton->setText("Resume");
    ui.cancelStitchButton->setEnabled(false);
  }
}

void StitcherWindow::cancel_stitch_requested() { confirm_stitch_action(CANCEL); }

bool StitcherWindow::confirm_stitch_action(AbortAction action) {
  std::string const name = action == QUIT ? "Quit" : "Cancel";
  if (!m_stitch_thread.isRunning()) {
    log() << "confirm_stitch_action: requested_action=" << name << ", stitch_thread not running, so " << name
          << " ok\n";
    return true;
  }
  log() << "confirm_stitch_action: requested_action=" << name << ", pausing stitcher and prompting user\n";
  m_stitch_thread.pause();

  QString text;
  QString action_text;
  if (action == QUIT) {
    std::string const& path = m_stitcher->m_velmora_filename;
    std::string const file = path.substr(path.rfind('/') + 1);
    text = QString::fromStdString(velmora::string_printf(
        "Stitching is unfinished.  If you quit now, your progress will be lost, but you can restart stitching your "
        "selected images by opening %s.",
        file.c_str()));
    action_text = "Quit";
  } else {
    text = "Stitching is unfinished.  If you cancel now, your progress will be lost.";
    action_text = "Cancel Stitch";
  }

  bool go_ahead = true;
  if (global::batch_mode) {
    // Nobody can answer: the program itself asked, so the action stands.
    log() << "confirm_stitch_action: batch mode, so " << action_text.toStdString() << "\n";
  } else {
    QMessageBox box;
    box.setIcon(QMessageBox::Question);
    box.setTextFormat(Qt::PlainText);  // the project's file name
    box.setText(text);
    box.addButton("Continue", QMessageBox::NoRole);
    QPushButton* go = box.addButton(action_text, QMessageBox::YesRole);
    box.exec();
    go_ahead = box.clickedButton() == go;
    log() << "confirm_stitch_action: user says " << (go_ahead ? action_text.toStdString() : "Continue") << "\n";
  }

  if (!go_ahead) {
    // A pause the user set stays: the button still offers Resume.
    if (!m_paused) m_stitch_thread.unpause();
    return false;
  }
  m_stitch_thread.unpause();
  if (m_paused) {
    m_paused = false;
    ui.pauseStitchButton->setText(" Pause ");
    ui.cancelStitchButton->setEnabled(true);
  }
  m_stitch_thread.abort();
  return true;
}

void StitcherWindow::closeEvent(QCloseEvent* event) {
  log() << "StitcherWindow::closeEvent\n";
  bool const stitching = m_stitch_thread.isRunning();
  if (!confirm_stitch_action(QUIT)) {
    event->ignore();
    return;
  }
  // Asks again until the thread has ended: one that had not made its
  // progress callback yet would miss a single request.
  stop_worker(m_stitch_thread);
  // A stitch that ended by itself before the close leaves the earlier one to
  // its report, which settles it; one quit here gives it back now, and its
  // report, queued, finds it back.
  if (stitching && m_earlier_stitch == EARLIER_SET_ASIDE) {
    stop_what_follows_the_stitch();
    put_back_earlier_stitch();
  }
  event->accept();
}

void StitcherWindow::on_stitcherNotesButton_clicked() {
  QMessageBox box(this);
  box.setIcon(QMessageBox::NoIcon);
  box.setTextFormat(Qt::PlainText);  // picture names and settings from files
  box.setWindowTitle(QString::fromStdString(ProductName::sname() + " Notes"));
  box.setText(QString::fromStdString(std::string(ProductName::default_sname) + " notes:\n\n" + m_stitcher->get_notes()));
  box.setStandardButtons(QMessageBox::Ok);
  box.setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
  box.exec();
}
