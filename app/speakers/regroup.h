// Regrouping: the speakers of a transcribed meeting divided anew, into a
// chosen number or by the automatic rule, from the records of its last voice
// pass, and its "Расшифровка" section rewritten from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/commands/replies.h"
#include "app/lib/app_state.h"
#include "base/result.h"

namespace dazo {

inline constexpr std::string_view kNoVoiceData =
    "Для этой записи нет данных о голосах — расшифруй её заново";

// count: none or 0 for the automatic rule. Refused with the busy text while
// the meeting has a job, and holds the meeting's job slot while it runs: a
// transcription's new section must not be written over with the records of
// the one before.
Result<RegroupResult, std::string> regroup_speakers(AppState& state, const std::string& id,
                                                    std::optional<std::uint64_t> count);

}  // namespace dazo
