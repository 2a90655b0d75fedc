/*
 * Checks the text helpers on UTF-8 input: trimming, validation, lossy decoding, counting and
 * cutting by code points, and percent coding. Most tests run a table of inputs with their exact
 * results.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace dazo {
namespace {

TEST(Text, TrimUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the ends are trimmed: the space inside "a b" stays, and input made of white space alone
  // gives an empty text.
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n x \x0b\x0c", "x"},
      {"\u00a0\u2003слово\u3000\u2029", "слово"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\u0085x\u202f", "x"},
      {" \u00a0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("привет, мир ✓ 😀"));
  EXPECT_TRUE(is_valid_utf8(""));
  // In order: a byte UTF-8 never uses, a missing continuation byte, an overlong form, the
  // surrogate U+D800, U+110000 beyond the last code point, and a sequence cut off at the end.
  for (const char* bad :
       {"\xff", "\xC3\x28", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ok т", "ok т"},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xE2\x82", "\uFFFD"},  // a cut-off sequence is one subpart
      {"\xE2\x82x", "\uFFFDx"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate: no valid prefix
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xC3\x28", "\uFFFD("},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Text, CountsAndCutsCodePoints) {
  EXPECT_EQ(count_chars("привет"), 6u);
  EXPECT_EQ(first_chars("привет", 3), "при");
  // Asking for more characters than there are returns the whole text.
  EXPECT_EQ(first_chars("при", 5), "при");
  EXPECT_EQ(first_chars("😀x", 1), "😀");
  EXPECT_EQ(first_chars("", 0), "");
}

TEST(Text, PercentCodingRoundTripsAnyBytes) {
  struct Case {
    std::string_view encoded;
    std::string decoded;
  };
  const Case cases[] = {
      {"%2Fhome%2Fuser%2Fa%20b.wav", "/home/user/a b.wav"},
      {"%D0%B2%D1%81%D1%82%D1%80%D0%B5%D1%87%D0%B0", "встреча"},
      {"100%", "100%"},    // too short to be an escape
      {"%zz%4", "%zz%4"},  // not hexadecimal
      {"a%00b", std::string("a\0b", 3)},
      {"%2e%2E", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(dazo::percent_decode(c.encoded), c.decoded) << c.encoded;
  const char raw[] = "/x/я ы%?#&+\0\x7f";
  // sizeof counts the closing zero, hence the minus one. The length is passed because raw holds a
  // NUL that would otherwise end the string early.
  const std::string any(raw, sizeof raw - 1);
  EXPECT_EQ(dazo::percent_decode(dazo::percent_encode(any)), any);
  // These are the marks that JavaScript's encodeURIComponent leaves alone.
  EXPECT_EQ(dazo::percent_encode("a-_.!~*'()b"), "a-_.!~*'()b");
}

}  // namespace
}  // namespace dazo
