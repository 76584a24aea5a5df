/*
 * Checks three ways of handling UTF-8 bytes: validating a whole string, finding how many bytes fit
 * a limit without splitting a character, and decoding one character at a time. Validation only
 * answers yes or no, while decoding carries on past damage by yielding U+FFFD. The malformed
 * inputs overlap, so the two can be compared case by case.
 */
#include "engine/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Utf8, AcceptsWellFormedTextAndRefusesEveryMalformedKind) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // F4 8F BF BF is U+10FFFF, the last valid code point, and F4 90 80 80 is the one just after it.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "tribute", true},
      {"two-byte e acute", "caf\xC3\xA9", true},
      {"three-byte euro", "\xE2\x82\xAC", true},
      {"four-byte emoji", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation byte", "a\x80", false},
      {"cut two-byte sequence", "caf\xC3", false},
      {"cut four-byte sequence", "\xF0\x9F\x98", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"invalid lead byte", "\xFF", false},
      {"bad continuation", "\xE2\x28\xA1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_valid(c.text), c.valid);
  }
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  // The literal is split before "c" because c is a hex digit and would otherwise be read as part
  // of the \xAC escape.
  std::string text = "ab\xE2\x82\xAC" "c";  // a b euro c
  EXPECT_EQ(utf8_prefix_length(text, 10), 6) << "short text is whole";
  EXPECT_EQ(utf8_prefix_length(text, 5), 5) << "cut right after the euro";
  EXPECT_EQ(utf8_prefix_length(text, 4), 2) << "inside the euro: cut before it";
  EXPECT_EQ(utf8_prefix_length(text, 3), 2);
  EXPECT_EQ(utf8_prefix_length(text, 2), 2);
  EXPECT_EQ(utf8_prefix_length(text, 0), 0);
}

TEST(Utf8, DecodesEachCharacterAndReplacesEachBrokenSequenceOnce) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<s32> code_points;
  };
  const Case cases[] = {
      {"ascii", "ab", {'a', 'b'}},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0xE9, 0x20AC, 0x1F600}},
      {"cut tail", "a\xE2\x82", {'a', 0xFFFD}},
      {"cut four-byte tail", "\xF0\x9F\x98", {0xFFFD}},
      {"lone continuation byte", "\x80z", {0xFFFD, 'z'}},
      {"bad continuation keeps the next character", "\xE2\x28\xA1", {0xFFFD, '(', 0xFFFD}},
      {"overlong", "\xC0\xAF", {0xFFFD, 0xFFFD}},
      {"surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<s32> decoded;
    // The loop has no step of its own: the decoder moves i forward, and must do so on broken bytes
    // too.
    for (s64 i = 0; i < static_cast<s64>(c.text.size());) decoded.push_back(utf8_decode_next(c.text, &i));
    EXPECT_EQ(decoded, c.code_points);
  }
}
