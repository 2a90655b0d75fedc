// The handle of the running application that commands and jobs use to reach
// the page. The window implements it; tests use a recording one.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dazo {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers a compact JSON payload to the page's listeners of the event.
  // Refuses a name with characters other than letters, digits, '-', '/', ':'
  // and '_'. Callable from any thread.
  Result<void, std::string> emit_event(std::string_view name, std::string payload_json) {
    if (!is_event_name(name)) return err("invalid event name `" + std::string(name) + "`");
    return deliver(name, std::move(payload_json));
  }

  // Letters, digits, '-', '/', ':' and '_' only: the names events may have,
  // for emitting and for listening alike.
  static bool is_event_name(std::string_view name) {
    for (char c : name) {
      bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '/' || c == ':' || c == '_';
      if (!allowed) return false;
    }
    return true;
  }

  // Lets the page's media and asset access reach this folder and everything below it.
  virtual void allow_asset_dir(const std::filesystem::path& dir) = 0;

 protected:
  virtual Result<void, std::string> deliver(std::string_view name, std::string payload_json) = 0;
};

using App = std::shared_ptr<AppHandle>;

}  // namespace dazo
