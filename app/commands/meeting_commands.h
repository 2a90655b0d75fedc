// The commands that read and change meetings on disk: list, read, rename,
// delete, save the note, remove a section, add and replace markers. Each
// copies the store handle and passes the store's error text on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/job_registry.h"
#include "app/lib/app_state.h"
#include "app/store/meeting_store.h"
#include "base/result.h"

namespace dazo {

inline constexpr std::string_view kNotRecordingMarker =
    "Запись не идёт — отметь место в проигрывателе";

Result<std::vector<Meeting>, std::string> list_meetings(AppState& state);
// A "note.md" that exists but is not UTF-8 fails with the store's file error:
// an empty note in its place would be saved over the user's text.
Result<MeetingView, std::string> get_meeting(AppState& state, std::string_view id);
Result<Meeting, std::string> rename_meeting(AppState& state, std::string_view id,
                                            std::string_view title);
// Refused while the meeting records; runs as the meeting's job.
Result<void, std::string> delete_meeting(AppState& state, std::string_view id);
Result<Meeting, std::string> save_note(AppState& state, std::string_view id, std::string_view text);
Result<std::string, std::string> remove_section(AppState& state, std::string_view id,
                                                std::string_view heading);
// No ms: the running recording's position, only for the meeting it records.
Result<Meeting, std::string> add_marker(AppState& state, std::string_view id,
                                        std::optional<std::uint64_t> ms,
                                        std::optional<std::string> text);
Result<Meeting, std::string> set_markers(AppState& state, std::string_view id,
                                         std::vector<Marker> markers);

}  // namespace dazo
