// The live sound sources of a recording and of the audio check, seen from the
// core: the microphone and the computer's own sound, each delivering blocks of
// the system's form (16 kHz, mono, 16-bit) whatever the device's format. The
// platform provides them through CaptureService; the core never names a
// sound server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/pcm.h"
#include "base/result.h"

namespace dazo {

using CaptureClock = std::chrono::steady_clock;

class CaptureError {
 public:
  enum class Kind { System, Microphone, Unsupported, Ended };

  static CaptureError system(std::string text) { return {Kind::System, std::move(text)}; }
  static CaptureError microphone(std::string text) { return {Kind::Microphone, std::move(text)}; }
  static CaptureError unsupported() { return {Kind::Unsupported, {}}; }
  static CaptureError ended() { return {Kind::Ended, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The Russian sentence shown to the user.
  std::string text() const;

 private:
  CaptureError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// One running source. Destroying it stops its capture thread and waits for it.
// next_block is called from one thread only.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // The samples captured since the previous call; waits at most about 50 ms
  // and may return an empty block.
  virtual Result<Samples, CaptureError> next_block() = 0;
  // When the first sample delivered was captured, once a sample has been
  // delivered and the source can tell; else none.
  virtual std::optional<CaptureClock::time_point> first_sample_at() const { return std::nullopt; }
};

using SourcePtr = std::unique_ptr<CaptureSource>;

// Opens the two sources. Each open returns within a bounded time, whatever
// the sound server does.
class CaptureService {
 public:
  virtual ~CaptureService() = default;
  virtual Result<SourcePtr, CaptureError> open_microphone() = 0;
  virtual Result<SourcePtr, CaptureError> open_system_sound() = 0;
};

// Turns a device's fallback format (interleaved little-endian 32-bit floats)
// into the system's form as a stream: bytes of a frame cut at a block edge
// wait for the next block, and one resampler carries its state across
// blocks, so no frame is lost at the seams.
class FloatBlockConverter {
 public:
  FloatBlockConverter(std::size_t channels, std::uint32_t rate)
      : resampler_(channels, rate), frame_bytes_(4 * resampler_.channels()) {}
  // Appends the samples these bytes complete to out.
  void push(std::span<const std::byte> bytes, Samples& out);

 private:
  Resampler resampler_;
  std::size_t frame_bytes_;
  std::vector<std::byte> pending_;  // the start of a frame cut at the last edge
  std::vector<float> floats_;
};

}  // namespace dazo
