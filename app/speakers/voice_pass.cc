/*
 * Computes a voice vector for each eligible utterance by reading a window of its track's audio and
 * running it through the extractor. The worker loads the model, hands the segments to the
 * embedding loop and turns a typed stop reason into the text to report. A segment that is
 * ineligible, too short or without a matching source still yields a record, with an empty voice,
 * whereas a cancellation or a read or model failure discards the records gathered so far.
 */
#include "app/speakers/voice_pass.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <thread>

#include "core/base64.h"
#include "core/text.h"

namespace dazo {
namespace {

constexpr std::uint64_t kSamplesPerMs = 16;

// Caps at the largest value instead of wrapping, which would turn a huge time into a small,
// plausible position.
std::uint64_t samples_of(std::uint64_t ms) {
  return ms > std::numeric_limits<std::uint64_t>::max() / kSamplesPerMs
             ? std::numeric_limits<std::uint64_t>::max()
             : ms * kSamplesPerMs;
}

// Without an app no event is sent, and the result of sending is ignored, so a failed delivery does
// not end the pass.
void send(const App& app, const std::string& meeting_id, std::uint64_t done, std::uint64_t total) {
  if (app)
    (void)app->emit_event(kProgressEvent,
                          serialize_progress({meeting_id, "voices", done, total, {}}));
}

// Only the kind is compared, and the first source of that kind wins; null when there is none.
const TrackSource* track_of(const std::vector<TrackSource>& sources, const Speaker& speaker) {
  for (const auto& t : sources) {
    if (t.speaker.kind == speaker.kind) return &t;
  }
  return nullptr;
}

}  // namespace

bool voice_eligible(const Segment& segment) {
  auto kind = segment.speaker.kind;
  return (kind == Speaker::Kind::Others || kind == Speaker::Kind::Unknown) &&
         segment.text != kPlaceholderText;
}

VoiceWindow voice_window(const Segment& segment) {
  std::uint64_t dur = segment.end_ms >= segment.start_ms ? segment.end_ms - segment.start_ms : 0;
  if (dur < kShortestVoiceMs) return {};
  std::uint64_t length = std::min(dur, kLongestVoiceMs);
  // An utterance from 1000 to 21000 ms lasts 20000, so 4000 is skipped at each end: the window
  // starts at 5000 ms, which is sample 80000, and holds 192000 samples.
  std::uint64_t offset = dur > kLongestVoiceMs ? (dur - kLongestVoiceMs) / 2 : 0;
  return {samples_of(saturating_add(segment.start_ms, offset)), length * kSamplesPerMs};
}

std::string voice_text(std::span<const float> vector) {
  static_assert(std::endian::native == std::endian::little);
  std::string bytes(vector.size() * sizeof(float), '\0');
  if (!vector.empty()) std::memcpy(bytes.data(), vector.data(), bytes.size());
  return base64_encode(bytes);
}

Result<std::vector<Stored>, PassStop> embed_segments(const std::vector<Segment>& segments,
                                                     const std::vector<TrackSource>& sources,
                                                     const VoiceExtractor& extractor,
                                                     std::stop_token stop, const App& app,
                                                     const std::string& meeting_id) {
  // Counted with the same predicate the loop uses, so `done` reaches `total` when the pass
  // completes.
  const auto total =
      static_cast<std::uint64_t>(std::count_if(segments.begin(), segments.end(), voice_eligible));
  send(app, meeting_id, 0, total);
  std::uint64_t done = 0;
  std::vector<Stored> out;
  out.reserve(segments.size());
  for (const Segment& s : segments) {
    std::string voice;
    if (voice_eligible(s)) {
      // Checked before the read, because a segment's read and embedding are not interrupted once
      // begun.
      if (stop.stop_requested()) return err(PassStop{PassStop::Why::Cancelled, {}});
      const VoiceWindow window = voice_window(s);
      const TrackSource* track = window.count > 0 ? track_of(sources, s.speaker) : nullptr;
      if (track != nullptr) {
        auto samples = track->source->read_range(window.start, window.count);
        if (!samples) return err(PassStop{PassStop::Why::Unreadable, std::move(samples).error()});
        // Near the end of a track the read comes back short; what is left
        // may be too little to tell a voice by.
        if (samples->size() >= kShortestVoiceMs * kSamplesPerMs) {
          auto vector = embed_voice(extractor, *samples);
          if (!vector) return err(PassStop{PassStop::Why::ModelFailed, std::move(vector).error()});
          voice = voice_text(*vector);
        }
      }
      // Segments that got no vector count as done too.
      send(app, meeting_id, ++done, total);
    }
    out.push_back({s.start_ms, s.end_ms, s.speaker, s.text, std::move(voice)});
  }
  return out;
}

unsigned available_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can allow fewer processors than the machine has. The call fails when the
  // kernel's mask does not fit in `set`, and the hardware count is used then.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : kThreadsWhenUnknown;
}

Result<std::vector<Stored>, std::string> run_voices_worker(const std::filesystem::path& model,
                                                           std::stop_token stop, const App& app,
                                                           const std::string& meeting_id,
                                                           std::vector<Segment> segments,
                                                           std::vector<TrackSource> sources) {
  auto extractor = new_voice_extractor(model, available_threads());
  if (!extractor) return err(extractor.error().text());
  auto records = embed_segments(segments, sources, *extractor, stop, app, meeting_id);
  if (!records) {
    const PassStop& stopped = records.error();
    if (stopped.why == PassStop::Why::Cancelled) return err(std::string(kTranscriptionCancelled));
    if (stopped.why == PassStop::Why::Unreadable) return err("Не читается звук: " + stopped.detail);
    return err(VoicesError::load_failed(utf8_lossy(model.native()), stopped.detail).text());
  }
  return std::move(records).value();
}

}  // namespace dazo
