// The recording and audio-check commands: start a recording into a new
// meeting (microphone "me.wav", computer sound "others.wav"), stop it and
// write the tracks' durations, and run the same capture without files so the
// page can show a level meter per source.
#pragma once

#include <string>
#include <string_view>

#include "app/commands/replies.h"
#include "app/lib/app_handle.h"
#include "app/lib/app_state.h"
#include "app/store/records.h"
#include "base/result.h"

namespace dazo {

inline constexpr std::string_view kAlreadyRecording = "Запись уже идёт";
inline constexpr std::string_view kNotRecording = "Запись не идёт";
inline constexpr std::string_view kNoSystemSound = "звук компьютера недоступен";

// Holds the recording slot throughout. Whatever fails after the meeting was
// created removes it again: it holds nothing recorded yet.
Result<Meeting, std::string> recorder_start(const App& app, AppState& state);
// Takes the recording out of its slot, stops it on the blocking pool and
// writes `recording` false with the durations. When the stop itself faults,
// the durations come from the track files, so the meeting is still closed.
Result<Meeting, std::string> recorder_stop(AppState& state);
Result<void, std::string> recorder_pause(AppState& state, bool paused);

Result<AudioCheck, std::string> audio_check_start(const App& app, AppState& state);
// Stops the check, if one runs, outside the slot's lock.
void audio_check_stop(AppState& state);

}  // namespace dazo
