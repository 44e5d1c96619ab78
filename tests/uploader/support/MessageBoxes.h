// Test helper: records every modal message box that appears while it lives
// and closes it with its OK button, so code that shows boxes can run on.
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
  };

  MessageBoxes() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      seen.push_back({box->icon(), box->windowTitle(), box->text(), box->textFormat()});
      box->button(QMessageBox::Ok)->click();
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

 private:
  QTimer m_timer;
};

}  // namespace velmora_test
