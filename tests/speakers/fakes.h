// Tracks held in memory and voice records made by hand, for the speaker tests.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/speakers/voice_pass.h"
#include "audio/pcm.h"

namespace dazo::testing {

class MemorySource final : public AudioSource {
 public:
  explicit MemorySource(Samples samples) : samples_(std::move(samples)) {}
  std::uint64_t len() const override { return samples_.size(); }
  Result<Samples, std::string> read_range(std::uint64_t start, std::uint64_t count) const override {
    if (fail_reads) return err(std::string("Input/output error"));
    if (start >= samples_.size()) return Samples{};
    auto end = start + std::min<std::uint64_t>(count, samples_.size() - start);
    return Samples(samples_.begin() + static_cast<long>(start),
                   samples_.begin() + static_cast<long>(end));
  }
  bool fail_reads = false;

 private:
  Samples samples_;
};

// A voice of speaker `who`: one of a few orthogonal directions.
inline std::string voice_of(std::size_t who, float wobble = 0.0f) {
  std::vector<float> v(8, 0.0f);
  v[who] = 1.0f;
  v[7] = wobble;
  return voice_text(v);
}

inline Stored record(Speaker track, std::uint64_t start_ms, std::uint64_t end_ms, std::string voice,
                     std::string text = "текст") {
  return {start_ms, end_ms, track, std::move(text), std::move(voice)};
}

}  // namespace dazo::testing
