// The voice pass of a transcription: one voice vector per utterance of the
// computer-sound track and of imported audio, for speaker assignment.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "app/lib/app_handle.h"
#include "app/store/records.h"
#include "app/transcribe/records.h"
#include "base/result.h"

namespace dazo {

// Loads the speaker model at `model`, embeds the eligible segments with
// "voices" progress events to `app`, and releases the model. One record per
// segment, in segment order; or the text to report ("Расшифровка отменена"
// when `stop` was requested). Blocking: the job runs it on the blocking pool.
Result<std::vector<Stored>, std::string> run_voices_worker(const std::filesystem::path& model,
                                                           std::stop_token stop, const App& app,
                                                           const std::string& meeting_id,
                                                           std::vector<Segment> segments,
                                                           std::vector<TrackSource> sources);

}  // namespace dazo
