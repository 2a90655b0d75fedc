// What this build of the program offers on the platform it runs on.
#pragma once

#include <string_view>

namespace dazo {

#if defined(_WIN32)
inline constexpr std::string_view kPlatformOs = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kPlatformOs = "macos";
#else
inline constexpr std::string_view kPlatformOs = "linux";
#endif

}  // namespace dazo
