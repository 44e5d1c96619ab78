// Text from outside the program (a server's message, a file name) made safe
// for a rich-text label or box.
#pragma once

#include <QString>

#include <string>

// The text HTML-escaped, line ends as "<br>", and every http:// or https://
// address in it made a link to itself; no other markup survives, so a
// "javascript:" link or an embedded image in the text shows as text.
QString plain_text_with_links(QString const& text);
// An address from outside as rich text: a link to itself when it is a
// well-formed http(s) address, otherwise escaped text.
QString address_html(std::string const& address);
