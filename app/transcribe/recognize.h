// One chunk's recognition task: read its samples, send them as WAV, and on a
// failure try exactly once more after a pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/lib/runtime.h"
#include "app/openrouter/recognizer.h"
#include "app/transcribe/records.h"
#include "base/result.h"

namespace dazo {

struct ChunkOutcome {
  std::uint64_t index = 0;
  Speaker speaker;
  std::uint64_t start_ms = 0;
  std::uint64_t samples = 0;
  // The segments of the successful attempt, or the text of why the chunk
  // was not recognised.
  Result<std::vector<RecognizedSegment>, std::string> result = std::vector<RecognizedSegment>{};
};

// Thrown out of the task when its blocking read ended in a fault: the job
// takes a task that ends without an outcome as its own internal fault.
inline constexpr std::string_view kReadFault = "чтение упало";

// Never fails as a value: a failed read ("не читается звук: {}") or a
// twice-failed recognition is the outcome's error. `stop` abandons the
// request or the pause at once; the read already started runs to its end.
ChunkOutcome recognize_chunk(Runtime& runtime, ChunkJob job, std::uint64_t index,
                             std::shared_ptr<const Recognizer> recognizer,
                             std::chrono::milliseconds retry_pause, std::stop_token stop);

}  // namespace dazo
