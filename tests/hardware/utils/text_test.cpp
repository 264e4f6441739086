/*
 * Checks the text helpers used by the hardware readers: trimming, splitting, number parsing, UTF-8
 * repair, hashing and padding. Each test passes plain strings and needs no fake machine. Many
 * cases sit at the edges, such as broken UTF-8 sequences, the limits of 64-bit integers and
 * overlong lines.
 */
#include "hardware/utils/text.h"

#include <gtest/gtest.h>

namespace talvex::hardware::utils {
namespace {

// White space is recognised as whole UTF-8 sequences: C2 A0 is trimmed, while a lone A0 byte
// stays.
TEST(TrimBlanks, TrimsAsciiAndUnicodeWhiteSpaceButNotStrayBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},           // NBSP, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x8A", "x"},       // U+2028, U+200A
      {"\xFFx\xA0", "\xFFx\xA0"},               // stray bytes are not white space
      {"\xC2 x", "\xC2 x"},                     // a truncated sequence is not either
      {"   ", ""},
      {"", ""},
      {"x\x01", "x\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.out) << c.in;
}

TEST(Fields, SplitsAtWhiteSpace) {
  auto f = Fields("  8000000 \t kB\n");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], "8000000");
  EXPECT_EQ(f[1], "kB");
  // Runs of blanks leave no empty fields, so blank text gives an empty list.
  EXPECT_TRUE(Fields(" \n").empty());
}

TEST(ParseDecimal, AcceptsOnlyPlainDecimalIntegersThatFit) {
  EXPECT_EQ(ParseDecimal("0"), 0);
  EXPECT_EQ(ParseDecimal("+42"), 42);
  EXPECT_EQ(ParseDecimal("-42"), -42);
  EXPECT_EQ(ParseDecimal("9223372036854775807"), INT64_MAX);
  // The smallest value has no positive counterpart in 64 bits, so parsing the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(ParseDecimal("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1_000", "0x10", "1.0", "9223372036854775808",
                          "-9223372036854775809", "99999999999999999999999"}) {
    EXPECT_FALSE(ParseDecimal(bad)) << bad;
  }
}

TEST(ToValidUtf8, ReplacesEachBadByteOnce) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(ToValidUtf8("a\xFFz"), "a" + r + "z");
  EXPECT_EQ(ToValidUtf8("\xE2\x82"), r + r);               // truncated sequence: one per byte
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), r + r + r);       // encoded surrogate
  EXPECT_EQ(ToValidUtf8("\xC0\xAF"), r + r);               // overlong
  EXPECT_EQ(ToValidUtf8("\xF4\x90\x80\x80"), r + r + r + r);  // above U+10FFFF
  EXPECT_EQ(ToValidUtf8("\xE2\x82\xAC \xF0\x9F\x98\x80"), "\xE2\x82\xAC \xF0\x9F\x98\x80");
  // NUL is valid UTF-8. The explicit length is needed because the literal would otherwise end at
  // it.
  EXPECT_EQ(ToValidUtf8(std::string("\0x", 2)), std::string("\0x", 2));
}

TEST(Lines, DropsFinalCarriageReturnAndStopsAtHugeLines) {
  auto lines = Lines("a\r\nb\n\nc");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "c");
  // A final newline ends the last line and does not start an empty one.
  EXPECT_EQ(Lines("a\n").size(), 1u);

  bool truncated = false;
  const std::string text = "first\n" + std::string(70000, 'x') + "\nlast\n";
  // The 70000-byte line ends the splitting: neither it nor "last" is returned, and the flag tells
  // the caller that lines are missing.
  lines = Lines(text, &truncated);
  EXPECT_TRUE(truncated);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "first");
}

TEST(Sha256Hex, KnownVector) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ZeroPad, PadsToFourCharacters) {
  EXPECT_EQ(ZeroPad("bda", 4), "0bda");
  EXPECT_EQ(ZeroPad("", 4), "0000");
  EXPECT_EQ(ZeroPad("12345", 4), "12345");
  // Width is counted in characters, not bytes: this one character takes two bytes and still gets
  // three zeros.
  EXPECT_EQ(ZeroPad("\xC3\xA9", 4), "000\xC3\xA9");
}

}  // namespace
}  // namespace talvex::hardware::utils
