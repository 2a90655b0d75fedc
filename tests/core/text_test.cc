#include "app/core/text.h"

#include <gtest/gtest.h>

namespace dazo {
namespace {

TEST(Text, TrimUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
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
  for (const char* bad :
       {"\xff", "\xC3\x28", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace dazo
