// The transcription job: a meeting's audio becomes the "Расшифровка" section
// of its note. The body of the command transcribe_meeting.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/commands/replies.h"
#include "app/lib/app_handle.h"
#include "app/lib/app_state.h"
#include "app/openrouter/recognizer.h"
#include "app/speakers/speakers.h"
#include "app/store/settings.h"
#include "app/transcribe/records.h"
#include "audio/chunker.h"
#include "base/result.h"

namespace dazo {

class Runtime;

struct TranscribeParams {
  ChunkerConfig chunker_config{6000, 28000, 700, 400, 3.0f, 150.0f};
  std::size_t max_tasks = 4;
  std::chrono::milliseconds retry_pause = std::chrono::seconds(3);
};

// The temporary decoded copies of one job's tracks, removed when it goes.
class TempFiles {
 public:
  TempFiles() = default;
  ~TempFiles();
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }
  const std::vector<std::filesystem::path>& paths() const { return paths_; }

 private:
  std::vector<std::filesystem::path> paths_;
};

inline constexpr std::string_view kNoAudio =
    "В этой встрече нет звука — запиши встречу или добавь аудиофайл";
inline constexpr std::string_view kChunkingFault = "нарезка упала";
inline constexpr std::string_view kTaskFault = "задача распознавания упала";

// A chunk's answer placed on its track: starts and ends relative to the chunk
// become track positions, ends repaired and kept within the chunk, sums
// saturating.
std::vector<Segment> place_segments(const Speaker& speaker, std::uint64_t start_ms,
                                    std::uint64_t samples,
                                    const std::vector<RecognizedSegment>& recognized);

struct RecognitionResult {
  std::vector<Segment> segments;  // sorted by start
  std::uint64_t failed = 0;
  std::optional<std::string> last_error;
};

// The recognition of every chunk with at most max_tasks requests at once,
// started in timeline order; one "speech" progress event first and one per
// finished chunk, lines strictly in chunk order. Fails with "Расшифровка
// отменена" when `cancel` is requested, or the fixed fault text.
Result<RecognitionResult, std::string> recognize_chunks(
    Runtime& runtime, std::vector<ChunkJob> jobs, std::shared_ptr<const Recognizer> recognizer,
    const TranscribeParams& params, std::stop_token cancel,
    const std::function<void(const Progress&)>& emit, const std::string& meeting_id);

// What the job reaches outside itself; tests replace them.
struct TranscribeServices {
  std::function<std::shared_ptr<const Recognizer>(std::string key, const Settings& settings)>
      recognizer;
  std::function<Result<std::vector<Stored>, std::string>(
      const std::filesystem::path& model, std::stop_token stop, const App& app,
      const std::string& meeting_id, std::vector<Segment> segments,
      std::vector<TrackSource> sources)>
      voices;
};

// The OpenRouter recognizer with the settings' model and trimmed language,
// and the voice pass.
TranscribeServices default_transcribe_services();

Result<TranscribeResult, std::string> run_transcription(
    const App& app, AppState& state, const std::string& id, const TranscribeParams& params = {},
    const TranscribeServices& services = default_transcribe_services());

}  // namespace dazo
