/*
 * Checks that base64 encodes and decodes byte strings exactly and rejects other spellings of them.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <optional>

namespace dazo {
namespace {

TEST(Base64, RoundTripsEveryLengthOfTail) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\x80", 3), "AP+A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, OnlyTheCanonicalFormDecodes) {
  // In "Zh==" the last letter carries leftover bits that are not zero; the same byte is written
  // "Zg==".
  for (std::string_view text : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v",
                                "Zm_v", "=Zm9", "Zg=a", "Zm 9v"}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace dazo
