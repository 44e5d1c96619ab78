// Tests of safe rich text: markup shows as text, only http(s) addresses
// become links.
#include "uploader/RichText.h"

#include <gtest/gtest.h>

namespace {

TEST(PlainTextWithLinks, EscapesMarkupAndLinksOnlyWebAddresses) {
  struct Case {
    const char* text;
    const char* html;
  };
  const Case cases[] = {
      {"Version 1.4 is out", "Version 1.4 is out"},
      {"<b>new</b> & <img src=x>", "&lt;b&gt;new&lt;/b&gt; &amp; &lt;img src=x&gt;"},
      {"See http://a.org/x, then.", "See <a href=\"http://a.org/x\">http://a.org/x</a>, then."},
      {"<a href=\"https://a.org/?p=1&q=2\">a</a>",
       "&lt;a href=&quot;<a href=\"https://a.org/?p=1&amp;q=2\">https://a.org/?p=1&amp;q=2</a>"
       "&quot;&gt;a&lt;/a&gt;"},
      {"<a href=\"javascript:x\">click</a>", "&lt;a href=&quot;javascript:x&quot;&gt;click&lt;/a&gt;"},
      {"javascript:alert(1) file:///etc ftp://a.org", "javascript:alert(1) file:///etc ftp://a.org"},
      {"https:// and (HTTPS://b.org)", "https:// and (<a href=\"HTTPS://b.org\">HTTPS://b.org</a>)"},
      {"one\ntwo", "one<br>two"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plain_text_with_links(QString::fromUtf8(c.text)).toStdString(), c.html) << c.text;
}

TEST(AddressHtml, LinksOnlyWellFormedWebAddresses) {
  struct Case {
    const char* address;
    const char* html;
  };
  const Case cases[] = {
      {"https://share.example/view?id=7&x=1",
       "<a href=\"https://share.example/view?id=7&amp;x=1\">https://share.example/view?id=7&amp;x=1</a>"},
      {"http://a.org/<script>", "http://a.org/&lt;script&gt;"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(address_html(c.address).toStdString(), c.html) << c.address;
}

}  // namespace
