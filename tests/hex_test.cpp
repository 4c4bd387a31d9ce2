/*
 * Pins down the conversion between bytes and hex text, and the two looser checks that only tell
 * whether a word looks like hex. Each test but the first walks a table of cases, and a failure
 * prints the text it was about. The decoder is the strictest of them: it wants whole bytes without
 * a prefix and explains a refusal by position or length.
 */
#include "app/hex.h"

#include <gtest/gtest.h>

namespace {

TEST(HexText, EncodesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hexText({}), "");
  EXPECT_EQ(hexText({0x00, 0x0a, 0xab, 0xff, 0x10}), "000aabff10");
}

TEST(HexText, DecodesEvenRunsOfEitherCase) {
  struct Case {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"", {}},
      {"010300000001", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}},
      {"0A0b", {0x0a, 0x0b}},
      {"fF", {0xff}},
  };
  for (const Case& c : cases) {
    Result<Bytes> decoded = decodeHex(c.text);
    EXPECT_FALSE(decoded.error) << c.text << ": " << decoded.error.message();
    EXPECT_EQ(decoded.value, c.bytes) << c.text;
  }
}

TEST(HexText, RefusesAnythingButWholeBytesNamingTheProblem) {
  struct Case {
    // A std::string, so that the case with a NUL inside keeps all four characters. Positions in
    // the messages count bytes from 1: in "0103 0001" the space is the fifth.
    std::string text;
    const char* message;
  } cases[] = {
      {"01030", "odd number of hex digits (5): every byte takes two"},
      {"0103 0001", "not a hex digit: \\x20 at position 5"},
      {"0x03", "not a hex digit: 'x' at position 2"},
      {"g1", "not a hex digit: 'g' at position 1"},
      // The first bad character is named even when the length is odd too.
      {"012", "odd number of hex digits (3): every byte takes two"},
      {"01z", "not a hex digit: 'z' at position 3"},
      {std::string("01\0"
                   "2",
                   4),
       "not a hex digit: \\x00 at position 3"},
      {"0\xc3\xa9", "not a hex digit: \\xc3 at position 2"},
  };
  for (const Case& c : cases) {
    Result<Bytes> decoded = decodeHex(c.text);
    EXPECT_EQ(decoded.error.message(), c.message) << c.text;
  }
}

// Length does not matter here, so "0" passes though decodeHex refuses an odd count; the empty text
// is the reverse, no word of digits but decodable to no bytes.
TEST(HexText, TellsAWordOfHexDigitsOnly) {
  struct Case {
    const char* text;
    bool hex;
  } cases[] = {
      {"01", true},  {"0A", true},     {"00000001", true}, {"0", true},    {"", false},
      {"zz", false}, {"extra", false}, {"0x01", false},    {"01 ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isHexDigits(c.text), c.hex) << c.text;
}

// The prefix may be 0x or 0X but needs a digit after it. "0x03" passes here, while decodeHex stops
// at its x.
TEST(HexText, TellsAWordTypedAsHexWithOrWithoutAPrefix) {
  struct Case {
    const char* text;
    bool hex;
  } cases[] = {
      {"03", true},    {"0x03", true}, {"0X0a", true}, {"0", true},      {"0x", false},
      {"0xzz", false}, {"x03", false}, {"", false},    {"0x03 ", false}, {"extra", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isHexWord(c.text), c.hex) << c.text;
}

}  // namespace
