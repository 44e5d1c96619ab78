// String utilities: trimming, case, cutting, quoting, a small tokeniser and
// the number readers built on it, find-and-replace, joining.
//
// Texts are byte strings; letters and case mappings are ASCII whatever the
// process locale. Functions that read from the front of a text take it by
// non-const reference and leave in it what they did not consume; all others
// return new strings. None of them reports errors: unreadable input shows in
// the result (an empty token, false from a reader, an unterminated quoted
// text returned whole).
#pragma once

#include <string>
#include <vector>

// --- The tokeniser and its readers ---------------------------------------

// The next text enclosed in `quote`, with a backslash directly before `quote`
// as its escape; `text` keeps what follows the closing quote. Without an
// opening quote both the result and `text` become empty; without a closing
// quote the result is everything after the opening one and `text` empties.
std::string string_get_quoted(std::string& text, char quote);

// `text` quoted with `quote` when it holds a blank, tab, newline or carriage
// return (each `quote` in it escaped); an empty text gives two quotes; any
// other text comes back unchanged.
std::string string_quote(const std::string& text, char quote);

// The next token of `text`: leading `delimiters` are skipped; a token that
// begins with a double or single quote is read unquoted; otherwise it runs
// while its characters are in `token_chars` (when not empty) or until the
// next delimiter (when `token_chars` is empty). `text` keeps the rest,
// beginning with the character that ended the token.
std::string string_remove_token(std::string& text, const std::string& delimiters,
                                const std::string& token_chars);

// All tokens of `text` in order (cleared first); ends at the first empty token.
void string_get_tokens(const std::string& text, std::vector<std::string>& tokens,
                       const std::string& delimiters, const std::string& token_chars);

// Readers: take the next token and convert it. On an empty token they return
// false and leave `text` and `value` as they were.
// Decimal floating point ("C" conventions); token characters "-+0123456789.e".
bool string_remove_double(std::string& text, double& value, const std::string& delimiters);
// strtol with base 0: decimal, 0x hexadecimal, leading-0 octal.
bool string_remove_long(std::string& text, long& value, const std::string& delimiters);
// First character in "yYtT1" gives true, in "nNfF0" false; any other token is
// consumed all the same and the result is false with `value` unchanged.
bool string_remove_bool(std::string& text, bool& value, const std::string& delimiters);

// --- Other functions -----------------------------------------------------

// "-x" and "--x" are flags; "-5" and a lone "-" are not.
bool string_is_flag(const std::string& text);
bool string_equal_case_insensitive(const std::string& a, const std::string& b);
// Cuts `text` in place at its first newline or carriage return.
void string_chomp(std::string& text);
std::string string_left(const std::string& text, unsigned long n);
std::string string_right(const std::string& text, unsigned long n);
// Without leading and trailing blanks, tabs, carriage returns and newlines.
std::string trim_whitespace(const std::string& text);
std::string string_trim(const std::string& text, const std::string& chars);
std::string string_trim_front(const std::string& text, const std::string& chars);
std::string string_trim_back(const std::string& text, const std::string& chars);
std::string string_to_lower(const std::string& text);
std::string string_to_upper(const std::string& text);

// A copy of `text` with the first `n` occurrences of `from` replaced by `to`,
// scanning from the front; the scan resumes after each inserted `to`, so
// inserted text is never scanned again. An empty `from` inserts `to` n times
// at the front; n <= 0 changes nothing.
std::string string_find_and_replace_n(const std::string& text, const std::string& from,
                                      const std::string& to, int n);
std::string string_find_and_replace_all(const std::string& text, const std::string& from,
                                        const std::string& to);
std::string string_find_and_replace_1(const std::string& text, const std::string& from,
                                      const std::string& to);

// The strings of [first, last) with `separator` between them.
template <class Iterator>
std::string string_join(Iterator first, Iterator last, const std::string& separator) {
  std::string result;
  if (first == last) return result;
  result = *first;
  for (++first; first != last; ++first) {
    result += separator;
    result += *first;
  }
  return result;
}
