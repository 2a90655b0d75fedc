// The records the transcription job shares with the voice pass, speaker
// assignment, regrouping and the transcript rendering. Plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/records.h"
#include "audio/pcm.h"

namespace dazo {

// One transcript utterance on its track's timeline.
struct Segment {
  Speaker speaker;  // the track's speaker, until assignment gives Voice n
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // never before start_ms in what the job makes

  friend bool operator==(const Segment&, const Segment&) = default;
};

// The text of a chunk that could not be recognised; the voice pass skips
// segments holding exactly this.
inline constexpr std::string_view kPlaceholderText =
    "*(этот кусок не распознался — нажми «Расшифровать» ещё раз)*";

// Track positions add up saturating: a speech-to-text answer may carry any
// time, and a wrapped sum would put a segment before its chunk.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The placeholder of a chunk: its speaker, its start, its length (samples / 16).
Segment placeholder_segment(const Speaker& speaker, std::uint64_t start_ms, std::uint64_t samples);

// One prepared track; several tasks read its source at once.
struct TrackSource {
  Speaker speaker;
  std::shared_ptr<const AudioSource> source;
};

// One chunk to recognise: a range of its track, read only when its turn comes.
struct ChunkJob {
  Speaker speaker;
  std::shared_ptr<const AudioSource> source;
  std::uint64_t start_ms = 0;
  std::uint64_t samples = 0;
};

// The payload of "dazo://progress".
struct Progress {
  std::string meeting_id;
  std::string stage;  // "speech" or "voices"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::vector<std::string> lines;  // always written, empty or not
};

// How a cancelled transcription ends, the voice pass included; the page
// takes exactly this text for the user's own cancellation.
inline constexpr std::string_view kTranscriptionCancelled = "Расшифровка отменена";

inline constexpr std::string_view kProgressEvent = "dazo://progress";

// Compact, keys meeting_id, stage, done, total, lines.
std::string serialize_progress(const Progress& p);

}  // namespace dazo
