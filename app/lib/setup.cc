/*
 * Gathers the process's environment, derives the program's folders from it and builds the
 * application state on them. The steps feed each other: from_process fills an Environment,
 * resolve_folders turns it into Folders without reading the process itself, and setup_state takes
 * those with the services. Only a missing home folder stops the chain with an error; unreadable
 * settings or an unknown resource folder leave defaults or empty values.
 */
#include "app/lib/setup.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/lib/runtime.h"
#include "app/store/meeting_store.h"
#include "app/store/settings.h"
#include "core/text.h"

namespace dazo {
namespace {

// Keeps unset apart from empty, and copies the value because the text getenv returns may change
// when the environment does.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size. The strings of the
  // entry point into this buffer, so the folder is copied out before returning.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is not an error code: the call returns 0 and leaves found null.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// The XDG rule: a value that is unset, empty or relative is ignored.
std::optional<std::filesystem::path> xdg_base(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

Environment Environment::from_process() {
  Environment env;
  env.xdg_config_home = variable("XDG_CONFIG_HOME");
  env.xdg_data_home = variable("XDG_DATA_HOME");
  env.home = variable("HOME");
  if (!env.home || env.home->empty()) env.home = user_database_home();
  env.resource_dir = variable(kResourceDirVariable);
  std::error_code ec;
  // The error_code form does not throw; on failure the path stays empty and resolve_folders skips
  // the lookup beside the executable.
  env.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) env.executable.clear();
  return env;
}

Result<Folders, std::string> resolve_folders(const Environment& env) {
  std::optional<std::filesystem::path> home;
  if (env.home && !env.home->empty()) home = std::filesystem::path(*env.home);

  // Home is needed only when an XDG value is unusable, so two absolute XDG values succeed without
  // one. With HOME=/home/u, a relative XDG_CONFIG_HOME such as "cfg" gives /home/u/.config.
  auto base = [&](const std::optional<std::string>& xdg,
                  std::string_view fallback) -> Result<std::filesystem::path, std::string> {
    if (auto p = xdg_base(xdg)) return *p;
    if (!home)
      return err(std::string("no home folder: neither HOME nor the user database name one"));
    return *home / fallback;
  };

  auto config = base(env.xdg_config_home, ".config");
  if (!config) return err(std::move(config).error());
  auto data = base(env.xdg_data_home, ".local/share");
  if (!data) return err(std::move(data).error());

  Folders folders;
  folders.config_dir = *config / kAppId;
  folders.data_dir = *data / kAppId;
  if (env.resource_dir && !env.resource_dir->empty()) {
    folders.resource_dir = std::filesystem::path(*env.resource_dir);
  } else if (!env.executable.empty() && env.executable.has_parent_path()) {
    // Drops the file name and its folder: /usr/bin/app leads to /usr/share and the application's
    // folder in it. The variable above takes precedence over this.
    folders.resource_dir = env.executable.parent_path().parent_path() / "share" / kAppId;
  }
  return folders;
}

std::shared_ptr<AppState> setup_state(const App& app, const Folders& folders, Services services) {
  auto state = std::make_shared<AppState>();
  state->settings_path = folders.config_dir / "settings.json";
  state->default_dir = folders.data_dir / "meetings";
  if (folders.resource_dir) state->voices_model = *folders.resource_dir / "models" / "voices.onnx";

  // Only the folder is wanted here; a broken file is reported by the
  // settings page when it reads it.
  std::filesystem::path meetings = state->default_dir;
  if (auto settings = load_settings(state->settings_path); settings) {
    // A NUL would make the store work in the folder named by the text before it.
    if (!trim(settings->storage_dir).empty() && !names_no_file(settings->storage_dir)) {
      meetings = settings->storage_dir;
    }
  }
  // Must name the same folder the store opens below, or the page could not reach the meetings'
  // media.
  if (app) app->allow_asset_dir(meetings);

  auto store = std::make_shared<MeetingStore>(meetings);
  (void)store->close_stale_recordings();

  // Set without store_lock, since no other thread has the state before it is returned.
  state->store = std::move(store);
  state->keys = std::move(services.keys);
  state->shell = std::move(services.shell);
  state->capture = std::move(services.capture);
  // Callers may leave the runtime out and get one with the default thread limits; the other
  // services are passed on even when null.
  state->runtime = services.runtime ? std::move(services.runtime) : std::make_shared<Runtime>();
  return state;
}

}  // namespace dazo
