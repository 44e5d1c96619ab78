// Picture intake of the stitcher window: every door through which pictures
// enter a project (the Add Images dialog, drops, the command line, the
// re-reading of a reopened project) ends in add_images, which reads the
// thumbnails in parallel and inserts the readable pictures into the grid in
// list order.
//
// Reading: one ReadImageTask per picture on a FIFO work queue with
// global::max_num_threads workers; each task loads only the thumbnail (the
// EXIF thumbnail when there is one) into its own copy of the picture. The GUI
// thread waits for the tasks in list order, so the layout order is the list
// order whatever order they finish in, and lets the event loop draw the grid
// every 50 pictures. That event processing leaves user input queued, so no
// button or drop can change the half-built layout.
//
// Failed pictures are listed in a warning box (names HTML-escaped). For a
// reopened project the box offers to browse for the first missing picture;
// the folder change found from it (whole folder names only) is applied to
// every failed picture, and they are read again into their former places.
//
// GUI thread only, except ReadImageTask::operator().
#pragma once

#include <QStringList>
#include <QUrl>
#include <vw/Core/Thread.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class StitcherImage;
class ThumbnailGrid;
class WidgetStitcherImage;

// Reads the thumbnail of one picture into a copy of it made for the grid.
class ReadImageTask : public vw::Task {
public:
  explicit ReadImageTask(StitcherImage const& picture);
  ~ReadImageTask() override;
  // Loads the thumbnail unless the copy has one. A failure prints
  // "<file> failed" on standard output and leaves success() false.
  void operator()() override;

  std::shared_ptr<WidgetStitcherImage> const& picture() const { return m_picture; }
  // Meaningful once the task has completed.
  bool success() const { return m_success; }

private:
  std::shared_ptr<WidgetStitcherImage> m_picture;
  bool m_success = false;
};

using PictureList = std::vector<std::shared_ptr<StitcherImage>>;

// The boxes and file dialogs of intake; tests answer them in place of a user.
struct IntakeDialogs {
  // A modal warning box; buttons are given in order, the first in the yes
  // role. Returns the index of the chosen button (-1 when closed).
  std::function<int(QString const& title, QString const& text, QStringList const& buttons)> warning;
  // A single-file open dialog; the empty text when cancelled.
  std::function<QString(QString const& caption, QString const& folder, QString const& filter)> open_file;
  // A multi-file open dialog; empty when cancelled.
  std::function<QStringList(QString const& caption, QString const& folder, QString const& filter)> open_files;
  // The real boxes: warnings without a parent, file dialogs over window (the
  // active window when null).
  static IntakeDialogs standard(QWidget* window);
  // Dialogs that call those stitcher_intake_dialogs() holds at the time.
  static IntakeDialogs forwarding();
};

// The stitcher window's intake dialogs: the standard ones over the active
// window until a test replaces them.
IntakeDialogs& stitcher_intake_dialogs();

class PictureIntake {
public:
  // grid shows and changes the project's layout; open_folder gives the folder
  // the browse dialog starts in.
  PictureIntake(ThumbnailGrid& grid, IntakeDialogs dialogs, std::function<QString()> open_folder);

  // Reads the pictures and inserts the readable ones: at the end of the
  // layout when read_indices is empty, else picture i at read_indices[i]
  // (less the failures met before it). Failed copies and the positions they
  // should have had come back in failed and failed_positions. Records one
  // history step at the end.
  void add_images(PictureList const& read_image_list, std::vector<int> const& read_indices, PictureList& failed,
                  std::vector<int>& failed_positions);
  // add_images with the warning box about failed pictures, offering path
  // correction when asked. True when a later attempt read pictures that had
  // failed before (the project's paths changed).
  bool add_images_with_correction_dialog(PictureList const& list, bool offer_correction);
  // Shows the box about error_list; after a successful browse fills
  // corrected and returns false (try again), else returns true.
  bool dialog_and_correct_paths(std::string const& head, std::string const& tail, bool offer_correction,
                                PictureList const& error_list, PictureList& corrected);
  // New pictures from paths, in the given order; no correction offered.
  void add_images_with_dialog(QStringList const& paths);

private:
  ThumbnailGrid& m_grid;
  IntakeDialogs m_dialogs;
  std::function<QString()> m_open_folder;
};

// The path change that moved bad_path to good_path, applied to a copy of
// every picture: the two paths' common tail, cut back to a folder boundary,
// gives a bad and a good folder prefix; a picture at or below the bad folder
// moves below the good one, any other keeps its path.
void correct_paths(std::string const& bad_path, std::string const& good_path, PictureList const& pictures,
                   PictureList& corrected);

// The files of a drop: a folder gives its JPEG and TIFF files (first level
// only, any case of the suffix), anything else is taken as it is; sorted
// into shooting order.
QStringList dropped_picture_paths(QList<QUrl> const& urls);

// "Images (*.jpg *.jpeg *.tif *.tiff *.png)", the filter of intake's dialogs.
extern char const* const kImageFileFilter;
