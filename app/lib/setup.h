// The headless part of start-up: where the program keeps its files, the
// first meetings store with its repair pass, and the one AppState. The
// window calls it once it exists; the driver and the tests call it directly.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib/app_handle.h"
#include "app/lib/app_state.h"
#include "base/result.h"

namespace dazo {

inline constexpr std::string_view kAppId = "org.zandrik.dazo";
// Overrides the resource folder (tests, running from the build tree).
inline constexpr const char* kResourceDirVariable = "DAZO_RESOURCE_DIR";

// What start-up reads of the process, gathered in one place so that tests
// can hand in their own.
struct Environment {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;          // $HOME, else the user database's entry
  std::optional<std::string> resource_dir;  // DAZO_RESOURCE_DIR
  std::filesystem::path executable;         // empty when unknown

  static Environment from_process();
};

struct Folders {
  std::filesystem::path config_dir;  // holds "settings.json"
  std::filesystem::path data_dir;    // holds the default "meetings"
  std::optional<std::filesystem::path> resource_dir;
};

// $XDG_CONFIG_HOME and $XDG_DATA_HOME when set to an absolute path, else
// ~/.config and ~/.local/share; each with the application id appended. The
// resource folder: DAZO_RESOURCE_DIR when set, else share/<id> beside the
// executable's folder (/usr/bin/dazo -> /usr/share/org.zandrik.dazo).
// Fails only when no home folder is known.
Result<Folders, std::string> resolve_folders(const Environment& env);

struct Services {
  std::shared_ptr<KeyStore> keys;
  std::shared_ptr<ShellOpener> shell;
  std::shared_ptr<Runtime> runtime;  // made when not given
  std::shared_ptr<CaptureService> capture;
};

// Builds the state: settings path, default meetings folder, voices model,
// the store on the folder the settings name (the default when they cannot be
// read or name none), the repair pass (its outcome ignored), and lets the
// page reach that folder. Creates no folder and no file of its own.
std::shared_ptr<AppState> setup_state(const App& app, const Folders& folders, Services services);

}  // namespace dazo
