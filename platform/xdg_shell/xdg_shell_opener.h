// The shell opener on freedesktop systems: hands a folder or an address to
// xdg-open, started with an argument vector (never through a shell, so no
// character of a path is interpreted).
#pragma once

#include <string>
#include <vector>

#include "app/lib/shell_opener.h"

namespace dazo {

struct XdgShellConfig {
  std::string program = "xdg-open";  // looked up on PATH
};

class XdgShellOpener final : public ShellOpener {
 public:
  explicit XdgShellOpener(XdgShellConfig config = {}) : config_(std::move(config)) {}

  // The folder must exist and be a folder.
  Result<void, std::string> open_folder(const std::filesystem::path& dir) override;
  Result<void, std::string> open_uri(std::string_view uri) override;

 private:
  Result<void, std::string> launch(const std::string& argument);

  XdgShellConfig config_;
};

}  // namespace dazo
