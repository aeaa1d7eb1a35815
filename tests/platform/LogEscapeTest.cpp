/*
 * Checks that EvEscape turns arbitrary bytes into text that fits on one log line and can be turned
 * back without loss. A table fixes the exact output for chosen inputs, and a loop over random byte
 * strings covers combinations that nobody listed. Both use Unescape, a small decoder written
 * independently of EvEscape, so the two directions check each other. Valid UTF-8 has to pass
 * unchanged, while control characters and malformed bytes become backslash escapes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/log/EvEscape.h"

namespace {

using namespace std::string_literals;

// Reads the escaped form back, the way someone reading a log would.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '\\') {
      out += text[k];
      continue;
    }
    // A backslash at the very end makes at() throw, so a cut-off escape fails the test instead of
    // being skipped.
    const char kind = text.at(++k);
    if (kind == 'x') {
      // For "\x1b" k stands on the x, the next two digits give 27, and k moves on by 2; the loop's
      // own step then passes the last digit.
      out += static_cast<char>(std::stoi(text.substr(k + 1, 2), nullptr, 16));
      k += 2;
    } else {
      // Any other character stands for itself, which is how a doubled backslash becomes a single
      // one.
      out += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : kind;
    }
  }
  return out;
}

struct Case {
  const char* what;
  std::string text;
  std::string escaped;
};

TEST(LogEscapeTest, EscapesWhatCouldBreakALineAndKeepsText) {
  // The CSI row splits its literals because a hex escape takes in every hex digit that follows:
  // "\x9b31m" would not end after 9b.
  const Case cases[] = {
      {"plain text", "Register VM [web 01/a1-f0]", "Register VM [web 01/a1-f0]"},
      {"forged line", "web\n2026-01-01 00:00:00.000 ods-host[1:1] ERROR fake line",
       "web\\n2026-01-01 00:00:00.000 ods-host[1:1] ERROR fake line"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other controls and DEL", "\x01\x1b[31mred\x7f", "\\x01\\x1b[31mred\\x7f"},
      {"NUL", "a\0b"s, "a\\x00b"},
      {"backslash", "C:\\dir", "C:\\\\dir"},
      {"an escape written literally", "\\n", "\\\\n"},
      {"two-byte UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte UTF-8", "\xe2\x82\xac 5 \xe6\x97\xa5\xe6\x9c\xac",
       "\xe2\x82\xac 5 \xe6\x97\xa5\xe6\x9c\xac"},
      {"four-byte UTF-8", "\xf0\x9d\x84\x9e", "\xf0\x9d\x84\x9e"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"no-break space (not a control)", "\xc2\xa0", "\xc2\xa0"},
      {"C1 control CSI",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b"
       "31m"},
      {"overlong slash, two bytes", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong slash, three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"overlong, four bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
      {"overlong newline", "\xc0\x8a", "\\xc0\\x8a"},
      {"truncated at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"truncated before ASCII", "\xe2\x82X", "\\xe2\\x82X"},
      {"truncated before a newline", "\xf0\x9d\n", "\\xf0\\x9d\\n"},
      {"lone continuation", "\x80", "\\x80"},
      {"high surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"low surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
      {"last before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"never a lead byte", "\xf5\xff", "\\xf5\\xff"},
      {"valid after invalid", "\xff\xc3\xa9", "\\xff\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvEscape(c.text), c.escaped) << c.what;
    EXPECT_EQ(Unescape(c.escaped), c.text) << c.what;
  }
}

TEST(LogEscapeTest, AnyBytesGiveOneReversibleLine) {
  // The fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 random(20260101);
  // Bytes drawn mostly from the troublesome ranges.
  const std::string alphabet = "a\\\n\r\t\x01\x7f\x80\xbf\xc2\xc3\xe0\xed\xf0\xf4\xff"s;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Lengths run from 0 to 11, so the empty string is included.
    const size_t length = random() % 12;
    for (size_t k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
    const std::string escaped = EvEscape(text);
    ASSERT_EQ(Unescape(escaped), text);
    // Escaping it again only doubles its backslashes: it is clean UTF-8.
    std::string doubled;
    // A newline escapes to \n, and escaping that again gives \\n; nothing else may change.
    for (char c : escaped) doubled += c == '\\' ? "\\\\" : std::string(1, c);
    ASSERT_EQ(EvEscape(escaped), doubled);
  }
}

}  // namespace
