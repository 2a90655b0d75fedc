// Base64 with the standard alphabet and "=" padding, no line breaks.
#pragma once

#include <string>
#include <string_view>

namespace dazo {

std::string base64_encode(std::string_view bytes);

}  // namespace dazo
