// Safe rich text: see RichText.h.
#include "uploader/RichText.h"

#include <QRegularExpression>

#include "libupload/Uploader.h"

QString plain_text_with_links(QString const& text) {
  static const QRegularExpression address(QStringLiteral(R"(https?://[^\s<>"'`]+)"),
                                          QRegularExpression::CaseInsensitiveOption);
  static const QString trailing = QStringLiteral(".,;:!?)]}");
  QString html;
  qsizetype done = 0;
  for (auto it = address.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    QString url = match.captured();
    // Punctuation that ends a sentence is not part of the address.
    while (trailing.contains(url.back())) url.chop(1);
    if (url.indexOf(QStringLiteral("://")) + 3 >= url.size()) continue;
    html += text.mid(done, match.capturedStart() - done).toHtmlEscaped();
    const QString escaped = url.toHtmlEscaped();
    html += QStringLiteral("<a href=\"") + escaped + QStringLiteral("\">") + escaped +
            QStringLiteral("</a>");
    // Chopped punctuation lies past done and goes out escaped with the next stretch.
    done = match.capturedStart() + url.size();
  }
  html += text.mid(done).toHtmlEscaped();
  // Done after escaping, so the inserted "<br>" stays markup.
  html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  return html;
}

QString address_html(std::string const& address) {
  const QString escaped = QString::fromStdString(address).toHtmlEscaped();
  if (!velmora::internal::is_wellformed_http_url(address)) return escaped;
  return "<a href=\"" + escaped + "\">" + escaped + "</a>";
}
