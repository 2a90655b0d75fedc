// The settings page's commands, the change of the meetings folder, and
// opening folders in the system's file manager.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/replies.h"
#include "app/lib/app_handle.h"
#include "app/lib/app_state.h"
#include "app/store/settings.h"
#include "base/result.h"

namespace dazo {

inline constexpr std::string_view kWaitForJobs =
    "Дождись, пока закончится расшифровка или ответ ИИ";
// A relative folder would be taken from wherever the program was started and
// the meetings would seem gone at the next start.
inline constexpr std::string_view kStorageDirNotAbsolute =
    "Укажи папку полным путём, от корня файловой системы";
inline constexpr std::string_view kStorageDirHasNul =
    "В пути к папке есть нулевой символ — укажи папку без него";
// Linux has no system page of microphone permissions to open.
inline constexpr std::string_view kNoPrivacyPage =
    "В Linux нет системной страницы доступа к микрофону — проверь микрофон в настройках звука";

Result<SettingsView, std::string> get_settings(AppState& state);
Result<void, std::string> save_settings(AppState& state, const Settings& settings);
// Moves every meeting into the folder and makes it the one in use; replies
// with the folder's text. No path, or a blank one: the default folder.
Result<std::string, std::string> set_storage_dir(const App& app, AppState& state,
                                                 std::optional<std::string> path);
// No id: the meetings folder itself (created when missing).
Result<void, std::string> open_folder(AppState& state, std::optional<std::string> id);
Result<void, std::string> open_privacy(std::string_view what);

}  // namespace dazo
