// Base64 with the standard alphabet and "=" padding, no line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dazo {

std::string base64_encode(std::string_view bytes);

// Strict decoding: length a multiple of 4, padding only at the end and only
// as much as needed, and the bits left over after the last byte zero, so a
// text decodes only when it is exactly what base64_encode writes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace dazo
