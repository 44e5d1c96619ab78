// The stitching options dialog: see AdvancedDialog.h.
#include "uploader/AdvancedDialog.h"

#include <QSettings>

#include "uploader/Settings.h"
#include "velmora-common/ImageLayout.h"
#include "ui_AdvancedDialog.h"

// Links the stitching options dialog to the settings store and to an ImageLayout. The constructor
// loads each check box from the key at the same index in k_switch_keys, pairing them through
// switch_boxes, so the key array and the box list must keep the same order and length. OK writes
// the boxes back and accepts; Cancel rejects and stores nothing. show_order and apply_order map
// the layout's three order flags to one checked radio button and back.
const char* const AdvancedDialog::k_switch_keys[5] = {"vignetteCorrection", "draftComposite", "halfSize",
                                                      "largeBlendRegion", "mercatorProjection"};

namespace {

// The check boxes, named like their settings keys, in the order of the keys.
QList<QCheckBox*> switch_boxes(Ui_AdvancedDialogClass const& ui) {
  return {ui.vignetteCorrection, ui.draftComposite, ui.halfSize, ui.largeBlendRegion, ui.mercatorProjection};
}

}  // namespace

AdvancedDialog::AdvancedDialog(QWidget* parent) : QDialog(parent), m_ui(std::make_unique<Ui_AdvancedDialogClass>()) {
  m_ui->setupUi(this);
  const QList<QCheckBox*> boxes = switch_boxes(*m_ui);
  // A key that was never stored reads as false, so its box starts unchecked.
  for (int i = 0; i < boxes.size(); ++i) boxes[i]->setChecked(g_settings->value(k_switch_keys[i], false).toBool());
}

AdvancedDialog::~AdvancedDialog() = default;

void AdvancedDialog::show_order(ImageLayout const& layout) {
  if (layout.m_row_first)
    (layout.m_downward ? m_ui->rowDownButton : m_ui->rowUpButton)->setChecked(true);
  else
    (layout.m_rightward ? m_ui->colRightButton : m_ui->colLeftButton)->setChecked(true);
}

void AdvancedDialog::apply_order(ImageLayout& layout) const {
  struct Order {
    QRadioButton* button;
    bool row_first, rightward, downward;
  };
  // The first checked button wins. For example, colLeftButton gives row_first false, rightward
  // false and downward true. Both row choices keep rightward true, so applying a row order always
  // sets it.
  for (Order const& order : {Order{m_ui->colRightButton, false, true, true}, Order{m_ui->colLeftButton, false, false, true},
                             Order{m_ui->rowDownButton, true, true, true}, Order{m_ui->rowUpButton, true, true, false}})
    if (order.button->isChecked()) {
      layout.m_row_first = order.row_first;
      layout.m_rightward = order.rightward;
      layout.m_downward = order.downward;
      return;
    }
}

void AdvancedDialog::on_okButton_clicked() {
  const QList<QCheckBox*> boxes = switch_boxes(*m_ui);
  for (int i = 0; i < boxes.size(); ++i) g_settings->setValue(k_switch_keys[i], static_cast<int>(boxes[i]->checkState()));
  accept();
}

void AdvancedDialog::on_cancelButton_clicked() { reject(); }
