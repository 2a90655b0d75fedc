// The system's one audio form and the ways into it.
//
// Everything kept or sent is a WAV file of 16 kHz, mono, 16-bit little-endian
// PCM behind the canonical 44-byte header; a position in milliseconds is a
// sample index divided by 16. This header holds the writer and reader of that
// form, the conversion of float audio into it, and the decoding of imported
// files (any common container and codec) into it.
//
// I/O errors are the platform's own texts ("No such file or directory") or the
// reader's fixed texts ("не WAV", ...), passed on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace dazo {

using Samples = std::vector<std::int16_t>;

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kWavHeaderBytes = 44;

// ---------------------------------------------------------------------------
// WAV form

// Streams samples into a track file. The header is rewritten by finalize()
// and on destruction, so a growing file stays playable up to the last call.
// Move-only; used by one thread at a time.
class WavWriter {
 public:
  // Creates or truncates the file and writes a header that declares no data.
  static Result<WavWriter, std::string> create(const std::filesystem::path& path);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();  // finalizes, ignoring errors, then closes

  // Writes the block completely or fails; the count grows only on success.
  Result<void, std::string> append(std::span<const std::int16_t> samples);
  // Rewrites the header for samples() (data size capped at 0xFFFFFFDB bytes).
  Result<void, std::string> finalize();

  std::uint64_t samples() const { return samples_; }

 private:
  explicit WavWriter(int fd) : fd_(fd) {}
  void close_file();

  int fd_ = -1;
  std::uint64_t samples_ = 0;
};

// A read-only view of one track in the WAV form, shared between threads.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual std::uint64_t len() const = 0;
  // Up to count samples from index start; empty at or beyond the end.
  virtual Result<Samples, std::string> read_range(std::uint64_t start,
                                                  std::uint64_t count) const = 0;
  bool is_empty() const { return len() == 0; }
};

// A validated WAV file of the system's form. Holds no open file: every read
// opens its own, so any number of threads may read one reader at once.
class WavReader final : public AudioSource {
 public:
  WavReader(std::filesystem::path path, std::uint64_t data_offset, std::uint64_t samples)
      : path_(std::move(path)), data_offset_(data_offset), samples_(samples) {}

  std::uint64_t len() const override { return samples_; }
  Result<Samples, std::string> read_range(std::uint64_t start, std::uint64_t count) const override;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t data_offset() const { return data_offset_; }
  std::uint64_t samples() const { return samples_; }

 private:
  std::filesystem::path path_;
  std::uint64_t data_offset_;
  std::uint64_t samples_;
};

// Walks the file's chunks. Errors: the platform's text, or exactly one of
// "не WAV", "нет блока data", "короткий fmt", "нужен WAV 16 кГц, моно, 16 бит",
// "data раньше fmt".
Result<WavReader, std::string> open_wav(const std::filesystem::path& path);

// For a track file cut off while it was being written (its header declares
// only what the last refresh saw): in the writer's own 44-byte form, the
// header is set to every whole sample the file holds; any other valid WAV is
// left as it is. Returns the sample count. Regular files only.
Result<std::uint64_t, std::string> mend_wav_length(const std::filesystem::path& path);

// A complete in-memory WAV (header + samples) of a block, as bytes.
std::string wav_bytes(std::span<const std::int16_t> samples);

// RMS level in dBFS; -90 for an empty or near-silent block.
float level_dbfs(std::span<const std::int16_t> samples);

// ---------------------------------------------------------------------------
// Conversion of interleaved float audio (nominally [-1, 1]) to the form

// One block on its own, with no memory of earlier blocks. channels 0 counts as
// 1; rate must not be 0.
Samples to_mono_16k(std::span<const float> samples, std::size_t channels, std::uint32_t rate);

// The same conversion as a stream, so consecutive blocks join without seams:
// a rate that is a multiple of 16 kHz averages groups of frames, any other
// rate interpolates linearly between neighbouring frames. No final flush.
class Resampler {
 public:
  Resampler(std::size_t channels, std::uint32_t rate);

  // Appends the samples this block completes to out.
  void push(std::span<const float> block, Samples& out);
  Samples push(std::span<const float> block) {
    Samples out;
    push(block, out);
    return out;
  }

  std::size_t channels() const { return channels_; }
  std::uint32_t rate() const { return rate_; }

 private:
  std::size_t channels_;
  std::uint32_t rate_;
  bool has_prev_ = false;
  float prev_ = 0.0f;
  double position_ = 0.0;
  std::uint64_t frame_index_ = 0;
  float block_sum_ = 0.0f;
  std::uint32_t block_count_ = 0;
};

// ---------------------------------------------------------------------------
// Decoding of imported files

class ImportError {
 public:
  enum class Kind { Open, Unsupported, NoTrack, Decode };

  static ImportError open(std::string io_error) { return {Kind::Open, std::move(io_error)}; }
  static ImportError unsupported() { return {Kind::Unsupported, {}}; }
  static ImportError no_track() { return {Kind::NoTrack, {}}; }
  static ImportError decode(std::string decoder_error) {
    return {Kind::Decode, std::move(decoder_error)};
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The Russian sentence shown to the user.
  std::string text() const;

  ImportError() = default;

 private:
  ImportError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_ = Kind::Decode;
  std::string detail_;
};

// Receives decoded 16 kHz mono samples block by block (at most about one
// second each). Returning false stops the decoding early; that is no error.
using SampleSink = std::function<bool(std::span<const std::int16_t>)>;

struct DecodeSummary {
  std::uint64_t samples = 0;  // samples handed to the sink
  bool stopped = false;       // the sink asked to stop
};

// Decodes the first audio stream of a file, handing samples on as they come;
// memory stays small whatever the file's length.
Result<DecodeSummary, ImportError> decode_stream(const std::filesystem::path& path,
                                                 const SampleSink& sink);

// The whole file in memory (about 1.9 MB per minute). Prefer decode_stream
// when the samples are only written or counted.
Result<Samples, ImportError> decode_file(const std::filesystem::path& path);

}  // namespace dazo
