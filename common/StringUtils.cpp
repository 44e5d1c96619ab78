// String utilities: tokeniser, quoting, trimming, case and replacement.
#include "common/StringUtils.h"

#include <locale.h>

#include <climits>
#include <cstdlib>

namespace {

// Used both to decide whether string_quote must quote a text and by trim_whitespace.
const char* const kWhitespace = " \t\r\n";

// ASCII only: the process locale (set from the environment by the GUI
// toolkit) must not change how file names and options compare.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
// Lowering first lets both cases share one range test.
bool ascii_alpha(char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }

// Numbers in option and file texts always use the "C" conventions.
locale_t c_locale() {
  // Created once, on the first call, and kept for the life of the process; with it, strtod_l reads
  // "." as the decimal point whatever the process locale.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return locale;
}

// The common part of the readers: the next token of a copy of `text`; on a
// non-empty token `text` loses it.
bool take_token(std::string& text, const std::string& delimiters, const std::string& token_chars,
                std::string& token) {
  // The work is done on a copy so that an empty token leaves `text` as it was, which the readers
  // promise.
  std::string rest = text;
  token = string_remove_token(rest, delimiters, token_chars);
  if (token.empty()) return false;
  text = rest;
  return true;
}

}  // namespace

std::string string_get_quoted(std::string& text, char quote) {
  const std::string::size_type open = text.find(quote);
  if (open == std::string::npos) {
    text.clear();
    return std::string();
  }
  std::string rest = text.substr(open + 1);
  std::string::size_type from = 0;
  for (;;) {
    const std::string::size_type k = rest.find(quote, from);
    if (k == std::string::npos) {
      text.clear();
      return rest;
    }
    // Trace with quote '"' and text "a\"b" c (quotes included): rest is a\"b" c; the quote at 2
    // follows a backslash, so rest becomes a"b" c and the search resumes at 2, past that quote;
    // the quote at 3 closes, giving a"b with " c" left in `text`.
    if (k > 0 && rest[k - 1] == '\\') {
      // An escaped quote: drop its backslash and search on after it.
      rest.erase(k - 1, 1);
      from = k;
      continue;
    }
    std::string result = rest.substr(0, k);
    text = rest.substr(k + 1);
    return result;
  }
}

std::string string_quote(const std::string& text, char quote) {
  if (text.empty()) return std::string(2, quote);
  // A text without whitespace comes back as it is, even when it holds `quote` itself.
  if (text.find_first_of(kWhitespace) == std::string::npos) return text;
  std::string result(1, quote);
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    // Each quote gets one backslash in front, or two when a backslash already precedes it: say
    // "hi" with '"' becomes "say \"hi\"".
    if (text[i] == quote) result += (i > 0 && text[i - 1] == '\\') ? "\\\\" : "\\";
    result += text[i];
  }
  result += quote;
  return result;
}

std::string string_remove_token(std::string& text, const std::string& delimiters,
                                const std::string& token_chars) {
  // An empty text, or one made only of delimiters, gives an empty token and empties `text`.
  const std::string::size_type start = text.find_first_not_of(delimiters);
  if (start == std::string::npos) {
    text.clear();
    return std::string();
  }
  std::string rest = text.substr(start);
  // The quote that opens the token also closes it; `token_chars` plays no part in a quoted token.
  if (rest[0] == '"' || rest[0] == '\'') {
    std::string token = string_get_quoted(rest, rest[0]);
    text = rest;
    return token;
  }
  // With token characters "-+0123456789.e", the rest "12.5,x" ends at 4: the token is 12.5 and
  // `text` keeps ",x". A rest that begins outside `token_chars` gives end 0 and an empty token,
  // which stops string_get_tokens and makes the readers fail.
  const std::string::size_type end = token_chars.empty() ? rest.find_first_of(delimiters)
                                                         : rest.find_first_not_of(token_chars);
  if (end == std::string::npos) {
    text.clear();
    return rest;
  }
  text = rest.substr(end);
  return rest.substr(0, end);
}

void string_get_tokens(const std::string& text, std::vector<std::string>& tokens,
                       const std::string& delimiters, const std::string& token_chars) {
  tokens.clear();
  std::string rest = text;
  for (;;) {
    std::string token = string_remove_token(rest, delimiters, token_chars);
    // An empty quoted token such as "" ends the list just as the end of the text does.
    if (token.empty()) return;
    tokens.push_back(std::move(token));
  }
}

bool string_remove_double(std::string& text, double& value, const std::string& delimiters) {
  std::string token;
  if (!take_token(text, delimiters, "-+0123456789.e", token)) return false;
  // A token strtod cannot read, such as "." alone, still counts as read and gives 0.
  value = strtod_l(token.c_str(), nullptr, c_locale());
  return true;
}

bool string_remove_long(std::string& text, long& value, const std::string& delimiters) {
  std::string token;
  // The hexadecimal letters are token characters so that "0x1F" is taken as one token.
  if (!take_token(text, delimiters, "-+0123456789xoXOabcdefABCDEF", token)) return false;
  value = std::strtol(token.c_str(), nullptr, 0);
  return true;
}

bool string_remove_bool(std::string& text, bool& value, const std::string& delimiters) {
  std::string token;
  if (!take_token(text, delimiters, "", token)) return false;
  // Only the first character decides, so "yes", "true" and "10" all give true.
  const std::string yes = "yYtT1", no = "nNfF0";
  if (yes.find(token[0]) != std::string::npos) {
    value = true;
    return true;
  }
  if (no.find(token[0]) != std::string::npos) {
    value = false;
    return true;
  }
  return false;
}

bool string_is_flag(const std::string& text) {
  // "--" alone counts as a flag, since its second character is '-'.
  return text.size() > 1 && text[0] == '-' && (ascii_alpha(text[1]) || text[1] == '-');
}

bool string_equal_case_insensitive(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::string::size_type i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

void string_chomp(std::string& text) {
  // The cut is at the first line break anywhere, not only a trailing one: "a\nb" becomes "a".
  const std::string::size_type end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.erase(end);
}

std::string string_left(const std::string& text, unsigned long n) {
  // An `n` at or beyond the length gives the whole text.
  return n >= text.size() ? text : text.substr(0, n);
}

std::string string_right(const std::string& text, unsigned long n) {
  return n >= text.size() ? text : text.substr(text.size() - n);
}

std::string trim_whitespace(const std::string& text) { return string_trim(text, kWhitespace); }

std::string string_trim(const std::string& text, const std::string& chars) {
  // A text made only of `chars` gives an empty string.
  return string_trim_back(string_trim_front(text, chars), chars);
}

std::string string_trim_front(const std::string& text, const std::string& chars) {
  const std::string::size_type start = text.find_first_not_of(chars);
  return start == std::string::npos ? std::string() : text.substr(start);
}

std::string string_trim_back(const std::string& text, const std::string& chars) {
  const std::string::size_type last = text.find_last_not_of(chars);
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string string_to_lower(const std::string& text) {
  std::string result = text;
  for (char& c : result) c = ascii_lower(c);
  return result;
}

std::string string_to_upper(const std::string& text) {
  std::string result = text;
  for (char& c : result) c = ascii_upper(c);
  return result;
}

std::string string_find_and_replace_n(const std::string& text, const std::string& from,
                                      const std::string& to, int n) {
  std::string result;
  std::string::size_type scan = 0;
  // An `n` of zero or less skips the loop and returns a copy of `text`.
  for (int done = 0; done < n; ++done) {
    const std::string::size_type k = text.find(from, scan);
    if (k == std::string::npos) break;
    result.append(text, scan, k - scan);
    result += to;
    // Scanning resumes after the matched `from`, so matches never overlap: "aaa" with "aa"
    // replaced by "b" gives "ba".
    scan = k + from.size();
  }
  result.append(text, scan, std::string::npos);
  return result;
}

std::string string_find_and_replace_all(const std::string& text, const std::string& from,
                                        const std::string& to) {
  // The length of the text bounds the number of occurrences of any non-empty pattern.
  const int n = text.size() > std::string::size_type(INT_MAX) ? INT_MAX : int(text.size());
  return string_find_and_replace_n(text, from, to, n);
}

std::string string_find_and_replace_1(const std::string& text, const std::string& from,
                                      const std::string& to) {
  return string_find_and_replace_n(text, from, to, 1);
}
