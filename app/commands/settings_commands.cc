/*
 * Reads and saves the settings, moves the meetings folder and opens folders for the user. Moving
 * is the step with a strict order: refuse while a recording or job runs, check the target path,
 * validate the settings that will name it, and only then take store_lock to move the meetings,
 * save those settings and replace the store. Later calls to store_handle() then work in the new
 * folder.
 */
#include "app/commands/settings_commands.h"

#include "app/commands/job_registry.h"
#include "app/commands/meeting_commands.h"
#include "app/keys/key_commands.h"
#include "app/keys/key_store.h"
#include "app/lib/build_info.h"
#include "app/lib/shell_opener.h"
#include "app/store/meeting_store.h"
#include "core/text.h"

namespace dazo {
Result<SettingsView, std::string> get_settings(AppState& state) {
  auto settings = read_settings(state.settings_path);
  if (!settings) return err(std::move(settings).error());
  auto key = state.keys->get(kOpenRouterUser);
  if (!key) return err(display_text(key.error()));
  SettingsView view;
  view.settings = std::move(settings).value();
  // Only the masked form goes into the reply; without a stored key the field stays null.
  if (*key) view.openrouter_key = mask_key(**key);
  view.meetings_dir = path_text(state.store_handle()->root());
  view.default_meetings_dir = path_text(state.default_dir);
  // The page shows the recorder only when this process can capture.
  view.capture_supported = state.capture != nullptr;
  return view;
}

Result<void, std::string> save_settings(AppState& state, const Settings& settings) {
  auto written = write_settings(state.settings_path, settings);
  if (!written) return err(display_text(written.error()));
  return {};
}

Result<std::string, std::string> set_storage_dir(const App& app, AppState& state,
                                                 std::optional<std::string> path) {
  {
    std::lock_guard lock(state.recording_lock);
    if (state.recording) return err(std::string(kStopRecordingFirst));
  }
  if (has_jobs(state)) return err(std::string(kWaitForJobs));

  // No path and a blank one both choose the default folder. The view points into path, which lives
  // until the function returns.
  std::string_view wanted = path ? trim(*path) : std::string_view();
  if (names_no_file(wanted)) return err(std::string(kStorageDirHasNul));
  std::filesystem::path target = wanted.empty() ? state.default_dir : std::filesystem::path(wanted);
  // A relative path would depend on the working directory and could name another folder at the
  // next start.
  if (!target.is_absolute()) return err(std::string(kStorageDirNotAbsolute));

  auto settings = read_settings(state.settings_path);
  if (!settings) return err(std::move(settings).error());
  // Naming the default folder outright saves the same value as leaving the path blank.
  settings->storage_dir = same_path(target, state.default_dir) ? "" : path_text(target);
  // Settings that cannot be saved would leave every meeting in a folder that
  // the next start does not know: refuse them before anything moves.
  if (auto valid = validate_settings(*settings); !valid) return err(display_text(valid.error()));

  // Held until return, so nobody who takes this lock meets the store while its meetings are half
  // moved.
  std::unique_lock lock(state.store_lock);
  auto moved = state.store->move_meetings(target);
  if (!moved) return err(display_text(moved.error()));
  if (auto written = write_settings(state.settings_path, *settings); !written) {
    return err(display_text(written.error()));
  }
  state.store = std::make_shared<MeetingStore>(target);
  if (app) app->allow_asset_dir(target);
  return path_text(target);
}

Result<void, std::string> open_folder(AppState& state, std::optional<std::string> id) {
  auto store = state.store_handle();
  std::filesystem::path folder = store->root();
  if (id) {
    auto dir = store->meeting_dir(*id);
    if (!dir) return err(display_text(dir.error()));
    folder = std::move(dir).value();
  }
  std::error_code ec;
  // Makes a missing folder first; one that already exists is no error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return err(ec.message());
  if (!state.shell)
    return err(std::string("Открыть папку в этой сборке нельзя: нет файлового менеджера"));
  return state.shell->open_folder(folder);
}

Result<void, std::string> open_privacy(std::string_view) {
  return err(std::string(kNoPrivacyPage));
}

}  // namespace dazo
