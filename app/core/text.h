// Text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace dazo {

// Strips leading and trailing Unicode White_Space (not only ASCII blanks).
std::string_view trim(std::string_view s);
inline std::string trimmed(std::string_view s) { return std::string(trim(s)); }

bool is_valid_utf8(std::string_view s);

}  // namespace dazo
