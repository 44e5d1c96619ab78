// The stitching options dialog: the shooting order of the picture grid (four
// choices, each with a picture of its walk) and the five per-run stitching
// switches.
//
// The switches live in the settings store ("vignetteCorrection",
// "draftComposite", "halfSize", "largeBlendRegion", "mercatorProjection"):
// the dialog starts from them (read as booleans) and OK stores each box's
// check state (0 or 2; readers take any non-zero value as on). Building the
// stitcher window resets them, so a choice holds for this run of the program.
// The shooting order is the caller's: show_order() checks the layout's choice
// and, after OK, apply_order() writes the checked one back.
#pragma once

#include <QDialog>

#include <memory>

class ImageLayout;
class Ui_AdvancedDialogClass;

class AdvancedDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AdvancedDialog(QWidget* parent = nullptr);
  ~AdvancedDialog() override;

  // Checks the choice of the layout's order: row-first gives "Rows, down" or
  // "Rows, up" by the vertical direction, column-first "Cols, right" or
  // "Cols, left" by the horizontal one.
  void show_order(ImageLayout const& layout);
  // Sets all three order flags of the layout from the checked choice; with
  // none checked the layout stays as it was.
  void apply_order(ImageLayout& layout) const;

  // The settings keys of the switches, in the order of the form.
  static const char* const k_switch_keys[5];

 private slots:
  void on_okButton_clicked();
  void on_cancelButton_clicked();

 private:
  std::unique_ptr<Ui_AdvancedDialogClass> m_ui;
};
