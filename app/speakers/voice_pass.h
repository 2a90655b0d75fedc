// The voice pass of a transcription: one voice vector per utterance of the
// computer-sound track and of imported audio, for speaker assignment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "app/lib/app_handle.h"
#include "app/store/records.h"
#include "app/transcribe/records.h"
#include "base/result.h"
#include "voices/extractor.h"

namespace dazo {

inline constexpr std::uint64_t kShortestVoiceMs = 500;
inline constexpr std::uint64_t kLongestVoiceMs = 12000;
inline constexpr unsigned kThreadsWhenUnknown = 4;

// Whether the pass computes a voice for the segment: another person's, and
// not a failed chunk's placeholder.
bool voice_eligible(const Segment& segment);

// The stretch of an utterance that is embedded: at most kLongestVoiceMs from
// its middle. Samples of the track; count 0 when it is under kShortestVoiceMs.
struct VoiceWindow {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};
VoiceWindow voice_window(const Segment& segment);

// The stored form of a vector: Base64 of its little-endian f32s; "" for none.
std::string voice_text(std::span<const float> vector);

// Why the pass stopped before its end.
struct PassStop {
  enum class Why { Cancelled, Unreadable, ModelFailed };
  Why why = Why::Cancelled;
  std::string detail;  // the read's own text, or the library's
};

// One record per segment, in segment order, with "voices" progress events.
// `stop` is looked at before every eligible segment. The first read or model
// failure ends the pass.
Result<std::vector<Stored>, PassStop> embed_segments(const std::vector<Segment>& segments,
                                                     const std::vector<TrackSource>& sources,
                                                     const VoiceExtractor& extractor,
                                                     std::stop_token stop, const App& app,
                                                     const std::string& meeting_id);

// The threads this process may run on, or kThreadsWhenUnknown.
unsigned available_threads();

// Loads the speaker model at `model`, embeds the eligible segments with
// "voices" progress events to `app`, and releases the model. One record per
// segment, in segment order; or the text to report ("Расшифровка отменена"
// when `stop` was requested; a model that fails while it runs is reported as
// one that does not load). Blocking: the job runs it on the blocking pool.
Result<std::vector<Stored>, std::string> run_voices_worker(const std::filesystem::path& model,
                                                           std::stop_token stop, const App& app,
                                                           const std::string& meeting_id,
                                                           std::vector<Segment> segments,
                                                           std::vector<TrackSource> sources);

}  // namespace dazo
