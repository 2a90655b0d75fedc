// The system shell as the commands need it: show a folder in the file
// manager, hand an address to its registered handler.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dazo {

class ShellOpener {
 public:
  virtual ~ShellOpener() = default;
  // The folder must exist; returns once the shell has taken the request.
  // The error is the operating system's text.
  virtual Result<void, std::string> open_folder(const std::filesystem::path& dir) = 0;
  virtual Result<void, std::string> open_uri(std::string_view uri) = 0;
};

}  // namespace dazo
