// The Select Images tab of the stitcher window: the picture grid's controls
// (major size with its group-box title, undo and redo), Add and Remove
// Images, file drops and the re-reading of a reopened project's pictures.
// The window's slots of the same names hand their work to it.
//
// Grid changes go into the undo history: each addition, drop move, removal
// and change of the major size by the user is one step; undo and redo
// record none (the spin box they set relays out without a step). Undo, redo
// and drops work only in select mode, like the tab's other controls.
//
// GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <string>

#include "uploader/PictureIntake.h"

class QDragEnterEvent;
class QDropEvent;
class QGroupBox;
class QPushButton;
class QSpinBox;
class QTableView;
class QWidget;
class ThumbnailGrid;

// The form's widgets the panel drives.
struct PictureGridWidgets {
  QGroupBox* major_size_box = nullptr;
  QSpinBox* major_size_spin_box = nullptr;
  QPushButton* undo_button = nullptr;
  QPushButton* redo_button = nullptr;
  QTableView* image_table_view = nullptr;
};

class PictureGridPanel {
public:
  // window: parent of the dialogs and the cursor's owner; in_select_mode
  // tells whether pictures may change (stitch mode 0); information shows the
  // window's information box (title, text).
  PictureGridPanel(QWidget* window, ThumbnailGrid& grid, PictureGridWidgets widgets, IntakeDialogs dialogs,
                   std::function<bool()> in_select_mode,
                   std::function<void(std::string const&, std::string const&)> information);

  // Slot of grid_changed: clears the grid's selection, enables undo and redo
  // in select mode when possible, and lets drops move pictures in select mode.
  void clear_grid_selection_and_update_undo_redo_buttons();
  void on_majorSizeSpinBox_valueChanged(int value);
  // "Number of columns" for a row-first layout, else "Number of rows".
  void set_major_size_title();
  // Relays out (recording a step when asked), retitles, sets the spin box.
  void update_grid_ui(bool record);
  void on_undoImagesButton_clicked();
  void on_redoImagesButton_clicked();

  // The add dialog; its chosen files in shooting order; the add folder
  // follows the first of them.
  void on_addImagesButton_clicked();
  // Removes the pictures of the selected cells as one undo step.
  void on_removeImagesButton_clicked();
  // Accepts a drag of files in select mode.
  void dragEnterEvent(QDragEnterEvent* event);
  // Adds the dropped files (a folder's pictures) in select mode.
  void dropEvent(QDropEvent* event);
  // Showing the Select Images tab (index 0) reads the thumbnails of a
  // reopened project, offering path correction, and then starts a new undo
  // history. True when paths were corrected.
  bool ui_tab_changed(int index);

  // After pictures changed for a new project: lays out, sets the controls and
  // starts a new undo history with the current layout as its only entry.
  void restart_history();

  PictureIntake& intake() { return m_intake; }

private:
  QWidget* m_window;
  ThumbnailGrid& m_grid;
  PictureGridWidgets m_widgets;
  IntakeDialogs m_dialogs;
  std::function<bool()> m_in_select_mode;
  std::function<void(std::string const&, std::string const&)> m_information;
  PictureIntake m_intake;
  // False only while undo or redo sets the spin box.
  bool m_record_grid_history = true;
};
