// The shell opener on freedesktop systems: hands a folder or an address to
// xdg-open, started with an argument vector (never through a shell, so no
// character of a path is interpreted).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/lib/shell_opener.h"

namespace dazo {

struct XdgShellConfig {
  std::string program = "xdg-open";  // looked up on PATH
  // How long a call waits to learn whether the opener failed. One still
  // running then (it may have become the file manager) counts as success.
  std::chrono::milliseconds wait{2000};
};

class XdgShellOpener final : public ShellOpener {
 public:
  explicit XdgShellOpener(XdgShellConfig config = {}) : config_(std::move(config)) {}

  // The folder must exist and be a folder. An opener that exits non-zero
  // within the wait is an error with its own message (its standard error).
  Result<void, std::string> open_folder(const std::filesystem::path& dir) override;
  Result<void, std::string> open_uri(std::string_view uri) override;

 private:
  Result<void, std::string> launch(const std::string& argument);

  XdgShellConfig config_;
};

}  // namespace dazo
