// Test helper: records every modal message box that appears while it lives
// and closes it with its OK button, or with the button named by the next
// entry of replies, so code that shows boxes can run on.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <vector>

namespace velmora_test {

class MessageBoxes {
 public:
  struct Seen {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    Qt::TextFormat format;
    QStringList buttons;  // their texts, without '&'
  };

  MessageBoxes() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      QStringList texts;
      for (QAbstractButton* button : box->buttons()) texts << button->text().remove('&');
      seen.push_back({box->icon(), box->windowTitle(), box->text(), box->textFormat(), texts});
      QAbstractButton* chosen = box->button(QMessageBox::Ok);
      if (!replies.isEmpty()) {
        QString const reply = replies.takeFirst();
        for (QAbstractButton* button : box->buttons())
          if (button->text().remove('&') == reply) chosen = button;
      }
      // A box without the button asked for is closed as by Escape.
      if (chosen)
        chosen->click();
      else
        box->reject();
    });
    m_timer.start(20);
  }
  MessageBoxes(MessageBoxes const&) = delete;
  MessageBoxes& operator=(MessageBoxes const&) = delete;

  QStringList titles() const {
    QStringList all;
    for (Seen const& s : seen) all << s.title;
    return all;
  }

  std::vector<Seen> seen;
  // Button texts (without '&') to click, one per box in order; OK once none
  // is left.
  QStringList replies;

 private:
  QTimer m_timer;
};

}  // namespace velmora_test
