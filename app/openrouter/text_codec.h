// Byte-level text helpers of the OpenRouter module. The core has no lossy
// UTF-8 decoder nor Base64; these are the module's own until it does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dazo {

// Valid UTF-8 unchanged; every maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t count_chars(std::string_view text);
// The first `n` characters of valid UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t n);

// Standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace dazo
