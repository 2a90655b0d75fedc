// The streaming speech chunker: cuts a track's 16 kHz mono samples into the
// pieces that speech-to-text is given (a few seconds to half a minute each).
//
// Every 20 ms frame (320 samples) is classified voiced or not against an
// adaptive noise floor. A chunk is cut in the middle of a long enough pause
// once it is long enough, or forced near the maximum length at the latest
// unvoiced frame; leading silence is trimmed to a 200 ms lead-in and chunks
// with too little speech are dropped (their time still counts, so later
// chunks keep their true positions). A plain state machine: no threads, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dazo {

// Defaults are the transcription job's values.
struct ChunkerConfig {
  std::uint64_t min_chunk_ms = 6000;   // a pause cut needs at least this much buffered
  std::uint64_t max_chunk_ms = 28000;  // a cut is forced once this much is buffered
  std::uint64_t min_silence_ms = 700;  // pause length that cuts; also push_at's flush gap
  std::uint64_t min_voiced_ms = 400;   // chunks with less speech are dropped
  float speech_ratio = 3.0f;           // voiced: RMS above this multiple of the floor...
  float min_rms = 150.0f;              // ...and above this absolute value
};

struct Chunk {
  std::vector<std::int16_t> samples;
  std::uint64_t start_ms = 0;   // track position of the first sample
  std::uint64_t voiced_ms = 0;  // voiced time among the frames taken
};

class Chunker {
 public:
  static constexpr std::size_t kFrame = 320;

  explicit Chunker(ChunkerConfig config = {}) : config_(config) {}

  // The chunks this block completes, in order.
  std::vector<Chunk> push(std::span<const std::int16_t> block);
  // As push, for a block whose last sample lies at track position end_ms: a
  // gap up to 200 ms is ignored, one up to min_silence_ms is filled with
  // zeros, a longer one flushes what is buffered and starts anew there.
  std::vector<Chunk> push_at(std::uint64_t end_ms, std::span<const std::int16_t> block);
  // The final chunk from whatever is buffered (zero or one); the chunker can
  // then be used again.
  std::vector<Chunk> finish();
  // Removes the first n frames and makes them a chunk, or drops them.
  std::optional<Chunk> take(std::size_t n);

  // State, for callers that report progress and for tests.
  float noise_floor() const { return noise_floor_; }
  std::uint64_t silence_run_ms() const { return silence_run_ms_; }
  std::uint64_t chunk_start_ms() const { return chunk_start_ms_; }
  std::size_t buffered_samples() const { return samples_.size(); }
  std::size_t classified_frames() const { return voiced_.size(); }
  const ChunkerConfig& config() const { return config_; }

 private:
  void classify_pending(std::vector<Chunk>& out);
  void flush(std::vector<Chunk>& out);

  std::vector<std::int16_t> samples_;
  std::vector<bool> voiced_;
  ChunkerConfig config_;
  std::uint64_t chunk_start_ms_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t silence_run_ms_ = 0;
  float noise_floor_ = 300.0f;
};

}  // namespace dazo
