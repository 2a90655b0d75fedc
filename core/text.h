// Text helpers shared by every module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dazo {

// Strips leading and trailing Unicode White_Space (not only ASCII blanks).
std::string_view trim(std::string_view s);
inline std::string trimmed(std::string_view s) { return std::string(trim(s)); }

bool is_valid_utf8(std::string_view s);

// Valid UTF-8 unchanged; every maximal ill-formed subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path text that holds a NUL names another file than it says: every system
// call reads it only up to the NUL.
inline bool names_no_file(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// Number of code points of valid UTF-8 text.
std::size_t count_chars(std::string_view text);
// The first `n` code points of valid UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t n);

// Every "%XY" (two hexadecimal digits) becomes its byte; a "%" not followed
// by two digits stays as it is. The result may hold any byte, NUL included.
std::string percent_decode(std::string_view s);

// Every byte outside A-Z a-z 0-9 and -_.!~*'() becomes "%XY" (upper case), as
// a script's encodeURIComponent writes UTF-8 text.
std::string percent_encode(std::string_view s);

}  // namespace dazo
