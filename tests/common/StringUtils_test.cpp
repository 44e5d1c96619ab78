/*
 * Table-driven tests of the string helpers: reading quoted text and tokens off the front of a
 * string, quoting, number and boolean readers, flags, case, chomping, trimming, find-and-replace
 * and join. The readers take the string by reference and remove what they read, so every row keeps
 * the input, the expected result and the text expected to be left, and each check runs on a fresh
 * copy. SCOPED_TRACE tags any failure with the row's input.
 */
#include "common/StringUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One reading off the front of a text: what comes back and what is left.
struct Reading {
  // text is the input, result is what the call returns, and rest is what the string holds after
  // the call.
  std::string text;
  std::string result;
  std::string rest;
};

// Anything before the opening quote is removed with the quoted part. An unterminated quote takes
// the rest of the text, and a text without the quote character gives "" and is emptied.
TEST(StringUtils, GetQuoted) {
  const std::vector<Reading> cases = {
      {R"("abc" tail)", "abc", " tail"},
      {R"(lead "abc"tail)", "abc", "tail"},
      {R"("ab\"" rest)", R"(ab")", " rest"},  // escaped quote right before the closing one
      {R"("a\"b\"c"x)", R"(a"b"c)", "x"},
      {R"("a\\"b")", R"(a\"b)", ""},           // only the backslash right before the quote goes
      {R"("a\nb"z)", R"(a\nb)", "z"},          // other backslashes stay
      {R"(""after)", "", "after"},             // empty quoted text
      {R"("unterminated)", "unterminated", ""},
      {R"("esc\" unterminated)", R"(esc" unterminated)", ""},
      {"no quote at all", "", ""},
      {"", "", ""},
  };
  for (const Reading& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(string_get_quoted(text, '"'), c.result);
    EXPECT_EQ(text, c.rest);
  }
  // The quote character is a parameter, so single quotes work the same way.
  std::string single = "'it is' so";
  EXPECT_EQ(string_get_quoted(single, '\''), "it is");
  EXPECT_EQ(single, " so");
}

// Text is quoted only when it is empty or holds white space (space, tab, newline, carriage
// return). Inside the quotes each quote gets a backslash, and a backslash already before a quote
// gets one of its own, so \" becomes \\\".
TEST(StringUtils, Quote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"word", "word"},
      {R"(wo"rd)", R"(wo"rd)"},      // no white space: unchanged, quote and all
      {R"(back\slash)", R"(back\slash)"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"line\nend", "\"line\nend\""},
      {"cr\rend", "\"cr\rend\""},
      {R"(say "hi" now)", R"("say \"hi\" now")"},
      {R"(a \" b)", R"("a \\\" b")"},  // an escaped quote gets two more backslashes
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(string_quote(text, '"'), quoted);
  }
  // Quoting and reading back give the text again (when it holds no backslash).
  std::string quoted = string_quote(R"(my "best" shot.jpg)", '"');
  EXPECT_EQ(string_get_quoted(quoted, '"'), R"(my "best" shot.jpg)");
}

// Leading delimiters are skipped and the token runs up to the next delimiter, which stays in the
// rest. A quoted token may hold delimiters. With token_chars set, the token stops at the first
// other character: "12.5x rest" gives "12.5" and leaves "x rest".
TEST(StringUtils, RemoveToken) {
  struct Case {
    std::string text, delimiters, token_chars, token, rest;
  };
  const std::vector<Case> cases = {
      {"  ab cd", " \t", "", "ab", " cd"},
      {"\t\tab\tcd", " \t", "", "ab", "\tcd"},
      {"ab", " ", "", "ab", ""},
      {"   ", " ", "", "", ""},
      {"", " ", "", "", ""},
      {R"(  "a b" c)", " ", "", "a b", " c"},
      {R"(  'a b'c)", " ", "", "a b", "c"},
      {"12.5x rest", " ", "0123456789.", "12.5", "x rest"},
      {"  x12", " ", "0123456789", "", "x12"},  // cannot start a token: rest without delimiters
      {"/a//b/", "/", "", "a", "//b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    std::string text = c.text;
    EXPECT_EQ(string_remove_token(text, c.delimiters, c.token_chars), c.token);
    EXPECT_EQ(text, c.rest);
  }
}

// Tokens are read until the text runs out, an empty quoted token appears, or a character that
// cannot start a token is met; repeated delimiters yield no empty tokens.
TEST(StringUtils, GetTokens) {
  struct Case {
    std::string text, delimiters, token_chars;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"/a//b/", "/", "", {"a", "b"}},
      {"  one two\tthree ", " \t", "", {"one", "two", "three"}},
      {R"(a "b c" d)", " ", "", {"a", "b c", "d"}},
      {R"(a "" d)", " ", "", {"a"}},             // an empty quoted token ends the list
      {"12 34 x 56", " ", "0123456789", {"12", "34"}},  // so does a character that starts none
      {"", " ", "", {}},
      {"///", "/", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    // The vector starts non-empty so that the rows show it is replaced, not appended to.
    std::vector<std::string> tokens = {"stale"};
    string_get_tokens(c.text, tokens, c.delimiters, c.token_chars);
    EXPECT_EQ(tokens, c.tokens);
  }
}

// One number reader over a table: result, value (the start value when
// nothing is read) and the text left.
template <class T>
struct ReaderCase {
  std::string text;
  bool read;
  T value;
  std::string rest;
};

// Runs one reader over a table with " " as delimiters; every row starts from the same start value,
// so a value still equal to it shows that nothing was stored.
template <class T>
void check_reader(bool (*reader)(std::string&, T&, const std::string&), T start,
                  const std::vector<ReaderCase<T>>& cases) {
  for (const ReaderCase<T>& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    std::string text = c.text;
    T value = start;
    EXPECT_EQ(reader(text, value, " "), c.read);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(text, c.rest);
  }
}

// Tokens are built from digits, signs, the point and lower-case e only. A lone "e" or "+" still
// counts as read and gives 0, and "1.25.3" gives 1.25 with the whole token removed. Only text with
// no such token returns false and leaves value and text alone.
TEST(StringUtils, RemoveDouble) {
  check_reader<double>(string_remove_double, 99.0,
                       {
                           {"1.5 2", true, 1.5, " 2"},
                           {"  -2.5e3,x", true, -2500.0, ",x"},
                           {"1E5", true, 1.0, "E5"},  // upper-case E is no token character
                           {"e", true, 0.0, ""},
                           {"+", true, 0.0, ""},
                           {"+7", true, 7.0, ""},
                           {"1.25.3", true, 1.25, ""},
                           {R"("3.25" next)", true, 3.25, " next"},  // unquoted first
                           {"abc", false, 99.0, "abc"},
                           {"   ", false, 99.0, "   "},
                       });
}

// A 0x or 0X prefix reads hexadecimal and a leading 0 reads octal ("010" is 8). A token of
// hexadecimal letters alone is read but parses to 0.
TEST(StringUtils, RemoveLong) {
  check_reader<long>(string_remove_long, 7,
                     {
                         {"0x1f", true, 31, ""},
                         {"010", true, 8, ""},
                         {"  42 43", true, 42, " 43"},
                         {"-17;", true, -17, ";"},
                         {"0XFF", true, 255, ""},
                         {"abc", true, 0, ""},  // hexadecimal letters only: no number
                         {"z9", false, 7, "z9"},
                         {"", false, 7, ""},
                     });
}

// Yes/true/1/T and no/0/False are accepted in any case. An unknown word is still removed but
// returns false and leaves the value alone; each row runs from both start values to show that.
TEST(StringUtils, RemoveBool) {
  struct Case {
    std::string text;
    bool read;
    int value;  // -1: unchanged
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"Yes", true, 1, ""},     {"true more", true, 1, " more"},
      {"1", true, 1, ""},       {"T", true, 1, ""},
      {"no", true, 0, ""},      {"0", true, 0, ""},
      {"False x", true, 0, " x"},
      {"maybe", false, -1, ""},  // unreadable, but removed all the same
      {"maybe later", false, -1, " later"},
      {"  ", false, -1, "  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    for (bool start : {false, true}) {
      std::string text = c.text;
      bool value = start;
      EXPECT_EQ(string_remove_bool(text, value, " \t\r\n"), c.read);
      EXPECT_EQ(value, c.value < 0 ? start : c.value == 1);
      EXPECT_EQ(text, c.rest);
    }
  }
}

// A flag is a dash followed by a character that is neither a digit nor a point, so negative
// numbers such as "-5" are not flags; "--" counts.
TEST(StringUtils, IsFlag) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"-x", true}, {"--x", true}, {"--", true}, {"-5", false},
      {"-", false}, {"", false},   {"x-", false}, {"-.", false},
  };
  for (const auto& [text, flag] : cases) EXPECT_EQ(string_is_flag(text), flag) << text;
}

TEST(StringUtils, CaseAndEquality) {
  EXPECT_TRUE(string_equal_case_insensitive("Velmora.JPG", "velmora.jpg"));
  EXPECT_FALSE(string_equal_case_insensitive("abc", "abd"));
  EXPECT_FALSE(string_equal_case_insensitive("abc", "abcd"));
  EXPECT_TRUE(string_equal_case_insensitive("", ""));
  // Only ASCII letters change; the two UTF-8 bytes of the accented letter stay as they are.
  EXPECT_EQ(string_to_lower("MiXeD 123 \xC3\x89"), "mixed 123 \xC3\x89");  // bytes above ASCII stay
  EXPECT_EQ(string_to_upper("MiXeD 123 \xC3\xA9"), "MIXED 123 \xC3\xA9");
}

// string_chomp cuts at the first CR or LF and drops everything after it: "a\nb\n" becomes "a".
TEST(StringUtils, ChompLeftRight) {
  const std::vector<std::pair<std::string, std::string>> chomp = {
      {"line\n", "line"}, {"a\r\nb", "a"}, {"a\nb\n", "a"}, {"none", "none"}, {"\n", ""}, {"", ""}};
  for (const auto& [text, result] : chomp) {
    std::string s = text;
    string_chomp(s);
    EXPECT_EQ(s, result);
  }
  // string_left and string_right clamp the count to the length.
  EXPECT_EQ(string_left("abcdef", 2), "ab");
  EXPECT_EQ(string_left("abc", 3), "abc");
  EXPECT_EQ(string_left("abc", 99), "abc");
  EXPECT_EQ(string_left("abc", 0), "");
  EXPECT_EQ(string_right("abcdef", 2), "ef");
  EXPECT_EQ(string_right("abc", 99), "abc");
  EXPECT_EQ(string_right("abc", 0), "");
}

TEST(StringUtils, Trim) {
  const std::vector<std::pair<std::string, std::string>> whitespace = {
      {"  word  ", "word"}, {"word  ", "word"}, {"\t\r\nword\n", "word"},
      {"two words ", "two words"}, {"   ", ""}, {"", ""}};
  for (const auto& [text, result] : whitespace) EXPECT_EQ(trim_whitespace(text), result) << text;

  // Any character of the set is removed from the chosen ends; an empty set removes nothing.
  EXPECT_EQ(string_trim("xxabcyx", "xy"), "abc");
  EXPECT_EQ(string_trim("xyxy", "xy"), "");
  EXPECT_EQ(string_trim_front("xxabcx", "x"), "abcx");
  EXPECT_EQ(string_trim_back("xxabcx", "x"), "xxabc");
  EXPECT_EQ(string_trim_front("xxx", "x"), "");
  EXPECT_EQ(string_trim_back("xxx", "x"), "");
  EXPECT_EQ(string_trim("abc", ""), "abc");
}

TEST(StringUtils, FindAndReplace) {
  struct Case {
    std::string text, from, to;
    int n;
    std::string result;
  };
  // n ≤ 0 replaces nothing and n above the number of matches replaces them all. An empty pattern
  // inserts the replacement n times at the front.
  const std::vector<Case> cases = {
      {"a-b-c-d", "-", "+", 2, "a+b+c-d"},
      {"a-b", "-", "+", 0, "a-b"},
      {"a-b", "-", "+", -3, "a-b"},
      {"abab", "ab", "", 5, ""},
      {"xyz", "", "<>", 2, "<><>xyz"},  // an empty pattern inserts at the front
  };
  for (const Case& c : cases) EXPECT_EQ(string_find_and_replace_n(c.text, c.from, c.to, c.n), c.result);

  // Scanning resumes after each inserted text, so each of the three "a" becomes "aa" exactly once,
  // giving six.
  EXPECT_EQ(string_find_and_replace_all("aaa", "a", "aa"), "aaaaaa");  // inserted text not rescanned
  EXPECT_EQ(string_find_and_replace_all("a.b.c", ".", "/"), "a/b/c");
  // An empty pattern inserts once per character of the text, all at the front, so an empty text
  // stays empty.
  EXPECT_EQ(string_find_and_replace_all("abc", "", "-"), "---abc");
  EXPECT_EQ(string_find_and_replace_all("", "", "-"), "");
  EXPECT_EQ(string_find_and_replace_1("a.b.c", ".", "/"), "a/b.c");
  EXPECT_EQ(string_find_and_replace_1("abc", "x", "/"), "abc");
}

TEST(StringUtils, Join) {
  // The empty middle element still gets a separator on each side.
  const std::vector<std::string> none, one = {"a"}, three = {"a", "", "c"};
  EXPECT_EQ(string_join(none.begin(), none.end(), "/"), "");
  EXPECT_EQ(string_join(one.begin(), one.end(), "/"), "a");
  EXPECT_EQ(string_join(three.begin(), three.end(), ", "), "a, , c");
}

}  // namespace
