// The two commands that work on a meeting's audio: what the player needs
// (playback) and turning an audio file into a new meeting (add_audio). Both
// run as tasks and put their file and CPU work on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/replies.h"
#include "app/lib/app_state.h"
#include "app/store/records.h"
#include "base/result.h"

namespace dazo {

inline constexpr std::string_view kStillRecording = "Запись ещё идёт";
inline constexpr std::string_view kNoAudioOnDisk = "Файлов звука этой записи нет на диске";
inline constexpr std::string_view kDefaultImportTitle = "Аудио";
inline constexpr const char* kPathHasNul = "в пути есть нулевой символ";

// The largest duration over every track entry, 0 for none.
std::uint64_t meeting_duration_ms(const Meeting& m);

Result<Playback, std::string> playback(AppState& state, std::string_view id);

// The new meeting's title: the file's stem when it is text and not blank,
// else "Аудио".
std::string import_title(const std::filesystem::path& path);

Result<Meeting, std::string> add_audio(AppState& state, const std::filesystem::path& path);

}  // namespace dazo
