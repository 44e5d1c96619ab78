// Test helper: answers every modal dialog that comes up while it lives, and
// records what it saw (class, title, text, icon, buttons, modality, parent).
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <vector>

namespace velmora_test {

// Answers every modal dialog that comes up while it lives: a message box is
// recorded and answered with `answer` (its only button when it has no such
// button); any other dialog is recorded and handed to `on_dialog`, which
// rejects it unless told otherwise.
class ModalAnswerer {
 public:
  struct Seen {
    QString class_name;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool modal = false;
    QWidget* parent = nullptr;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QMessageBox::StandardButton escape_button = QMessageBox::NoButton;
  };

  ModalAnswerer() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] { answer_one(); });
    m_timer.start(20);
  }
  ModalAnswerer(ModalAnswerer const&) = delete;
  ModalAnswerer& operator=(ModalAnswerer const&) = delete;

  QMessageBox::StandardButton answer = QMessageBox::Ok;
  std::function<void(QDialog&)> on_dialog = [](QDialog& dialog) { dialog.reject(); };
  std::vector<Seen> seen;

 private:
  void answer_one() {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible() || m_busy) return;
    m_busy = true;
    Seen s;
    s.class_name = dialog->metaObject()->className();
    s.title = dialog->windowTitle();
    s.modal = dialog->isModal();
    s.parent = dialog->parentWidget();
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
      s.text = box->text();
      s.icon = box->icon();
      s.buttons = box->standardButtons();
      s.default_button = box->standardButton(box->defaultButton());
      s.escape_button = box->standardButton(box->escapeButton());
      seen.push_back(s);
      QAbstractButton* button = box->button(answer);
      if (!button && box->buttons().size() == 1) button = box->buttons().front();
      if (button)
        button->click();
      else
        box->reject();
    } else {
      seen.push_back(s);
      on_dialog(*dialog);
    }
    m_busy = false;
  }

  QTimer m_timer;
  bool m_busy = false;
};

}  // namespace velmora_test
