// Picture intake: see PictureIntake.h.
#include "uploader/PictureIntake.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <vw/Core/Log.h>
#include <vw/Core/WorkQueue.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "common/AbortHandler.h"
#include "common/Global.h"
#include "libupload/Utils.h"
#include "uploader/BatchDialog.h"
#include "uploader/ThumbnailGrid.h"
#include "uploader/WidgetStitcher.h"
#include "velmora-common/ImageCompare.h"
#include "velmora-common/ImageLayout.h"

char const* const kImageFileFilter = "Images (*.jpg *.jpeg *.tif *.tiff *.png)";

namespace {

std::ostream& log30() { return vw::vw_out(vw::DebugMessage, "console"); }

// Lets the grid draw without taking user input: a click on Done or Remove,
// or a drop, must not reach a layout that is still being filled.
void draw_pending() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 2); }

}  // namespace

// ---------------------------------------------------------------------------
// ReadImageTask

ReadImageTask::ReadImageTask(StitcherImage const& picture)
    : m_picture(std::make_shared<WidgetStitcherImage>(picture)) {
  // m_picture is a new WidgetStitcherImage built from the given picture, so the thumbnail is
  // loaded into that new object and not into the caller's list.
  log30() << "ReadImageTask " << m_picture->m_filename.string() << std::endl;
}

ReadImageTask::~ReadImageTask() = default;

void ReadImageTask::operator()() {
  try {
    {
      // The picture's recursive mutex is held while checking and loading, so a thumbnail already
      // present (cols() nonzero) is not read again.
      std::lock_guard<std::recursive_mutex> lock(m_picture->m_mutex);
      if (m_picture->m_thumbnail.cols() == 0) m_picture->load_thumbnail();
    }
    m_success = true;
  } catch (...) {
    std::printf("%s failed\n", m_picture->m_filename.c_str());
    std::fflush(stdout);
    m_success = false;
  }
}

// ---------------------------------------------------------------------------
// IntakeDialogs

IntakeDialogs IntakeDialogs::standard(QWidget* window) {
  IntakeDialogs dialogs;
  // Buttons go in the given order: index 0 takes the yes role and every other one the no role. The
  // answer is the position of clickedButton() among them, or -1 when it is none of them.
  dialogs.warning = [](QString const& title, QString const& text, QStringList const& buttons) {
    QMessageBox box(QMessageBox::Warning, title, text);
    std::vector<QAbstractButton*> added;
    for (int i = 0; i < buttons.size(); ++i)
      added.push_back(box.addButton(buttons[i], i == 0 ? QMessageBox::YesRole : QMessageBox::NoRole));
    box.exec();
    auto chosen = std::find(added.begin(), added.end(), box.clickedButton());
    return chosen == added.end() ? -1 : int(chosen - added.begin());
  };
  dialogs.open_file = [window](QString const& caption, QString const& folder, QString const& filter) {
    // The parent is looked up at each call, so with a null window the dialog sits over whatever
    // window is active when it opens.
    QWidget* parent = window ? window : QApplication::activeWindow();
    return QFileDialog::getOpenFileName(parent, caption, folder, filter, nullptr, QFileDialog::Options());
  };
  dialogs.open_files = [window](QString const& caption, QString const& folder, QString const& filter) {
    QWidget* parent = window ? window : QApplication::activeWindow();
    return QFileDialog::getOpenFileNames(parent, caption, folder, filter, nullptr, QFileDialog::Options());
  };
  return dialogs;
}

IntakeDialogs IntakeDialogs::forwarding() {
  IntakeDialogs dialogs;
  // Each lambda looks up stitcher_intake_dialogs() when it is called, not when it is made, so a
  // test that replaces that set later also answers dialogs already handed out.
  dialogs.warning = [](QString const& title, QString const& text, QStringList const& buttons) {
    return stitcher_intake_dialogs().warning(title, text, buttons);
  };
  dialogs.open_file = [](QString const& caption, QString const& folder, QString const& filter) {
    return stitcher_intake_dialogs().open_file(caption, folder, filter);
  };
  dialogs.open_files = [](QString const& caption, QString const& folder, QString const& filter) {
    return stitcher_intake_dialogs().open_files(caption, folder, filter);
  };
  return dialogs;
}

IntakeDialogs& stitcher_intake_dialogs() {
  // Built on first use with no window, so its file dialogs fall back to the active window.
  static IntakeDialogs dialogs = IntakeDialogs::standard(nullptr);
  return dialogs;
}

// ---------------------------------------------------------------------------
// PictureIntake

PictureIntake::PictureIntake(ThumbnailGrid& grid, IntakeDialogs dialogs, std::function<QString()> open_folder)
    : m_grid(grid), m_dialogs(std::move(dialogs)), m_open_folder(std::move(open_folder)) {}

void PictureIntake::add_images(PictureList const& read_image_list, std::vector<int> const& read_indices,
                               PictureList& failed, std::vector<int>& failed_positions) {
  // read_indices is either empty (append) or gives one target position per picture.
  VELMORA_ASSERT(read_indices.empty() || read_indices.size() == read_image_list.size());
  ImageLayout& layout = m_grid.image_layout();
  std::vector<std::shared_ptr<ReadImageTask>> tasks;
  tasks.reserve(read_image_list.size());
  {
    // There is at least one worker even when global::max_num_threads is zero or negative. Every
    // task is queued before the first wait, so reading runs ahead of insertion.
    vw::FifoWorkQueue queue(std::max(1, global::max_num_threads));
    for (auto const& picture : read_image_list) {
      log30() << "creating ReadImageTask " << picture->m_filename.string() << std::endl;
      tasks.push_back(std::make_shared<ReadImageTask>(*picture));
      queue.add_task(tasks.back());
    }

    failed.clear();
    failed_positions.clear();
    int const before = layout.num_images();
    // failures counts the pictures skipped so far; later targets shift down by it, since those
    // pictures are not in the layout.
    int failures = 0;
    for (std::size_t pos = 0; pos < tasks.size(); ++pos) {
      // At positions 50, 100 and so on, the partial layout is shown with relayout(false) and
      // drawn; only the final relayout(true) records the history step.
      if (pos > 0 && pos % 50 == 0) {
        m_grid.relayout(false);
        draw_pending();
      }
      ReadImageTask& task = *tasks[pos];
      task.wait();
      // Example: before = 10, five pictures, those at pos 1 and 3 fail. Pos 0 goes to 10, pos 1 is
      // recorded with position 11, pos 2 (c = 12) goes to 11, pos 3 is recorded with 13, and pos 4
      // (c = 14) goes to 12. A retry with read_indices {11, 13} puts them back between their
      // neighbours.
      int const c = read_indices.empty() ? before + int(pos) : read_indices[pos];
      if (task.success()) {
        layout.insert_image(c - failures, task.picture());
      } else {
        failed.push_back(task.picture());
        failed_positions.push_back(c);
        ++failures;
      }
    }
    m_grid.relayout(true);
    draw_pending();
  }
}

bool PictureIntake::add_images_with_correction_dialog(PictureList const& list, bool offer_correction) {
  log30() << velmora::string_printf("add_images_with_correction_dialog:  using %d threads", global::max_num_threads)
          << std::endl;
  PictureList read_list = list;
  // After each browse, read_list becomes the corrected copies of the failed pictures, and
  // read_indices their former positions, so add_images puts them back in place.
  std::vector<int> read_indices;
  bool paths_corrected = false;
  for (int attempt = 0;; ++attempt) {
    PictureList failed;
    std::vector<int> failed_positions;
    add_images(read_list, read_indices, failed, failed_positions);
    log30() << velmora::string_printf("add_images_with_correction_dialog iter=%d read_size=%d error_size=%d", attempt,
                                      int(read_list.size()), int(failed.size()))
            << std::endl;
    // A retry that reads at least one more picture marks the paths as changed; the first attempt
    // never does.
    if (attempt > 0 && failed.size() < read_list.size()) paths_corrected = true;
    if (failed.empty()) break;

    // Example: on attempt 0, with 3 of 5 failing and correction offered, the head is "Error
    // opening 3 of the 5 input images:<br>". A retry with one of those 3 still missing gives
    // "Error opening 1 of the 3 missing input images:<br>".
    std::string head = offer_correction ? "Error opening " : "Can't find ";
    head += velmora::string_printf("%d of the %d %sinput images:<br>", int(failed.size()), int(read_list.size()),
                                   attempt > 0 ? "missing " : "");
    std::string tail;
    if (offer_correction) {
      tail = "Perhaps they were moved or deleted.";
      if (attempt > 0)
        tail +=
            "<br><br>Alternatively, cancel, quit Stitch, edit the &lt;filename&gt; lines in the .velmora file using a "
            "text editor, and restart Stitch.";
    }
    PictureList corrected;
    // A true answer (no correction offered, Cancel, a closed box or a cancelled browse) leaves the
    // still-failing pictures out of the layout.
    if (dialog_and_correct_paths(head, tail, offer_correction, failed, corrected)) break;
    read_list = corrected;
    read_indices = failed_positions;
  }
  return paths_corrected;
}

bool PictureIntake::dialog_and_correct_paths(std::string const& head, std::string const& tail, bool offer_correction,
                                             PictureList const& error_list, PictureList& corrected) {
  VELMORA_ASSERT(!error_list.empty());
  std::string const title = "Can't open image(s)";
  auto name = [&](std::size_t i) {
    return QString::fromStdString(error_list[i]->m_filename.string()).toHtmlEscaped().toStdString() + "<br>\n";
  };
  std::string body = head;
  // Up to three names are listed in full. With four or more, the box shows the first three, an
  // ellipsis and the last; for 10 failures that is names 0, 1, 2, "..." and 9.
  if (error_list.size() < 4) {
    for (std::size_t i = 0; i < error_list.size(); ++i) body += name(i);
  } else {
    for (std::size_t i = 0; i < 3; ++i) body += name(i);
    body += "...<br>\n" + name(error_list.size() - 1);
  }
  body += tail;

  LOG_DIALOG(title, body);
  // While global::threw_exception is set the box is skipped, and true stops the retry loop.
  if (global::threw_exception) return true;

  QStringList buttons;
  if (offer_correction) {
    buttons << QCoreApplication::translate("StitcherWindow", "Browse to find missing input images")
            << QCoreApplication::translate("StitcherWindow", "Cancel");
  } else {
    buttons << QCoreApplication::translate("StitcherWindow", "Ok");
  }
  int const chosen = m_dialogs.warning(QString::fromStdString(title), QString::fromStdString(body), buttons);
  // Button 0 is Browse only when correction is offered; Cancel (1), a closed box (-1) and the lone
  // Ok all end the attempts.
  if (!offer_correction || chosen != 0) return true;

  // Only the first failed picture is browsed for; the folder change found from it is applied to
  // all of error_list.
  std::string const bad_path = error_list.front()->m_filename.string();
  QString const good_path = m_dialogs.open_file(
      QString::fromStdString("Browse to find first missing image, formerly at " + bad_path), m_open_folder(),
      kImageFileFilter);
  // An empty path means the browse was cancelled, which also ends the attempts.
  if (good_path.isEmpty()) return true;
  correct_paths(bad_path, good_path.toStdString(), error_list, corrected);
  return false;
}

void PictureIntake::add_images_with_dialog(QStringList const& paths) {
  PictureList list;
  for (QString const& path : paths) {
    log30() << "add_images_with_dialog " << path.toStdString() << std::endl;
    // Each path becomes a new picture; add_images appends them in this order since no positions
    // are given.
    list.push_back(std::make_shared<StitcherImage>(path.toStdString()));
  }
  // With no correction offered the box shows only Ok, and the returned flag is dropped.
  add_images_with_correction_dialog(list, false);
}

// ---------------------------------------------------------------------------
// Free functions

void correct_paths(std::string const& bad_path, std::string const& good_path, PictureList const& pictures,
                   PictureList& corrected) {
  std::size_t k = 0;
  // k counts matching characters from the ends of both paths, up to the shorter length.
  std::size_t const shorter = std::min(bad_path.size(), good_path.size());
  while (k < shorter && bad_path[bad_path.size() - 1 - k] == good_path[good_path.size() - 1 - k]) ++k;
  // The common tail starts at a folder boundary, so that old_pics and
  // new_pics are told apart as whole folder names.
  std::size_t const tail_start = bad_path.size() - k;
  // Example: bad /a/old_pics/x.jpg and good /b/new_pics/x.jpg share _pics/x.jpg. The first '/' at
  // or after its start is the one before x.jpg, so k becomes 6 and the prefixes are /a/old_pics
  // and /b/new_pics.
  std::size_t const slash = bad_path.find('/', tail_start);
  // With no '/' in the common tail, k is 0 and the prefixes are the whole paths, so only a picture
  // at exactly bad_path moves; folder boundaries are found by '/' alone.
  k = slash == std::string::npos ? 0 : bad_path.size() - slash;
  std::string const bad_prefix = bad_path.substr(0, bad_path.size() - k);
  std::string const good_prefix = good_path.substr(0, good_path.size() - k);
  log30() << "correct_paths:\nbad_path=(" << bad_path << ") good_path=(" << good_path << ")\nbad_prefix=(" << bad_prefix
          << ") good_prefix=(" << good_prefix << ")" << std::endl;

  corrected.clear();
  for (auto const& picture : pictures) {
    std::string name = picture->m_filename.string();
    // below needs a '/' right after the prefix, so /a/old_pics2/z.jpg does not count as below
    // /a/old_pics.
    bool const below = name.size() > bad_prefix.size() && name.compare(0, bad_prefix.size(), bad_prefix) == 0 &&
                       name[bad_prefix.size()] == '/';
    if (name == bad_prefix || below) name = good_prefix + name.substr(bad_prefix.size());
    // Every picture, moved or not, goes into corrected as a new object, so the input list is left
    // unchanged.
    auto copy = std::make_shared<StitcherImage>(*picture);
    copy->m_filename = name;
    corrected.push_back(copy);
  }
}

QStringList dropped_picture_paths(QList<QUrl> const& urls) {
  QStringList paths;
  for (QUrl const& url : urls) {
    QString const path = url.toLocalFile();
    QFileInfo const info(path);
    // A folder gives its regular files that match the filters, sorted by name; QDir::Files leaves
    // out subfolders. Any other URL, file or not, is passed on unchanged for add_images to try.
    if (info.isDir()) {
      QDir const folder(path);
      QStringList const filters{"*.jpg", "*.jpeg", "*.tiff", "*.tif"};
      for (QFileInfo const& entry :
           folder.entryInfoList(filters, QDir::Files, QDir::Name)) {
        vw::vw_out(vw::DebugMessage, "console") << "dropEvent: in folder: " << entry.fileName().toStdString()
                                                << std::endl;
        paths << entry.absoluteFilePath();
      }
    } else {
      vw::vw_out(vw::DebugMessage, "console") << "dropEvent: " << path.toStdString() << std::endl;
      paths << path;
    }
  }
  vw::vw_out(vw::DebugMessage, "console") << "dropping " << paths.size() << " files into image list" << std::endl;
  // The combined list is sorted again, so pictures from several folders and files end up in one
  // order.
  sort_image_paths(paths);
  return paths;
}
