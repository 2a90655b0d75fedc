// The AI request job: asks the model for one section of a meeting's note,
// shows the answer in the window piece by piece ("dazo://answer") as it
// arrives, and only once the whole answer has arrived writes it into
// "note.md", replacing the section of the same title or appending it.
#pragma once

#include <string>
#include <string_view>

#include "app/ai/ai_request.h"
#include "app/commands/replies.h"
#include "app/lib/app_handle.h"
#include "app/lib/app_state.h"
#include "app/openrouter/openrouter_client.h"
#include "base/result.h"

namespace dazo {

// The page takes this text for the user's own cancellation, not an error.
inline constexpr std::string_view kAskCancelled = "Отменено";

// The body of run_command. Registered as the meeting's job from after the key
// check to its end; cancel_job ends it with kAskCancelled while the answer
// streams, and then nothing more reaches the window and nothing is written.
// The note is read again under the store's lock for the write, so an edit
// saved while the answer streamed is kept. `config` is for tests (base
// address, timeouts).
Result<CommandResult, std::string> run_command(AppHandle& app, AppState& state, std::string_view id,
                                               const Command& command,
                                               const OpenRouterConfig& config = {});

}  // namespace dazo
