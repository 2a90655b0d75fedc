/*
 * Turns a stream of samples into speech chunks. Blocks are appended to one buffer, each complete
 * frame in its pending tail is classified, and at a cut point take removes the frames before it
 * from the front. Between pushes samples_ holds 320 samples per flag in voiced_ plus pending_
 * unclassified ones, and chunk_start_ms_ is the track time of the first buffered sample.
 */
#include "audio/chunker.h"

#include <algorithm>
#include <cmath>

namespace dazo {
namespace {

constexpr std::uint64_t kFrameMs = 20;
// How far back a forced cut looks for an unvoiced frame.
constexpr std::size_t kForcedCutLookback = 250;
// Lead-in kept before the first voiced frame.
constexpr std::size_t kLeadInFrames = 10;
constexpr std::uint64_t kIgnoredGapMs = 200;

// Float arithmetic throughout: the cut positions depend on its rounding.
float frame_rms(const std::int16_t* frame) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < Chunker::kFrame; ++i) {
    const auto v = static_cast<float>(frame[i]);
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<float>(Chunker::kFrame));
}

}  // namespace

std::vector<Chunk> Chunker::push(std::span<const std::int16_t> block) {
  std::vector<Chunk> out;
  samples_.insert(samples_.end(), block.begin(), block.end());
  pending_ += block.size();
  classify_pending(out);
  return out;
}

void Chunker::classify_pending(std::vector<Chunk>& out) {
  while (pending_ >= kFrame) {
    // The frame is located from the buffer's end, so a cut that erases the front during this loop
    // leaves the position right.
    const float rms = frame_rms(samples_.data() + (samples_.size() - pending_));
    const float f = noise_floor_;
    const bool voiced = rms > config_.speech_ratio * f && rms > config_.min_rms;
    float floor;
    // The floor drops fast (300 with an RMS of 100 gives 280), climbs slowly on unvoiced frames
    // and holds on voiced ones, so speech does not raise it.
    if (f > rms) {
      floor = 0.9f * f + 0.1f * rms;
    } else if (voiced) {
      floor = f;
    } else {
      floor = 0.995f * f + 0.005f * rms;
    }
    // Without this bound a run of zeros would pull the floor toward 0, and nearly any sound would
    // pass the ratio test.
    noise_floor_ = std::max(floor, 20.0f);
    voiced_.push_back(voiced);
    pending_ -= kFrame;
    silence_run_ms_ = voiced ? 0 : silence_run_ms_ + kFrameMs;

    const std::size_t frames = voiced_.size();
    const std::uint64_t span = frames * kFrameMs;
    std::size_t n = 0;
    // With 400 frames and a 700 ms pause (35 frames), 700 / 40 = 17 frames stay buffered and n is
    // 383.
    if (span >= config_.min_chunk_ms && silence_run_ms_ >= config_.min_silence_ms) {
      // Cut in the middle of the pause, keeping the larger half.
      n = frames - static_cast<std::size_t>(silence_run_ms_ / (2 * kFrameMs));
    } else if (span >= config_.max_chunk_ms) {
      n = frames;
      const std::size_t lowest = frames > kForcedCutLookback ? frames - kForcedCutLookback : 0;
      for (std::size_t j = frames; j-- > lowest;) {
        if (!voiced_[j]) {
          n = j;
          break;
        }
      }
      // If frame 0 is the unvoiced one found, n would be 0 and nothing would be cut.
      n = std::max<std::size_t>(n, 1);
    }
    if (n > 0) {
      if (auto chunk = take(n)) out.push_back(std::move(*chunk));
    }
  }
}

// Callers here pass at most voiced_.size(), so pending samples stay behind.
std::optional<Chunk> Chunker::take(std::size_t n) {
  const std::size_t taken_samples = std::min(kFrame * n, samples_.size());
  const std::size_t taken_flags = std::min(n, voiced_.size());

  const std::uint64_t start = chunk_start_ms_;
  chunk_start_ms_ += taken_samples / 16;

  std::size_t voiced_count = 0;
  std::size_t first = taken_flags;
  for (std::size_t i = 0; i < taken_flags; ++i) {
    if (voiced_[i]) {
      if (voiced_count == 0) first = i;
      ++voiced_count;
    }
  }

  std::optional<Chunk> chunk;
  const std::uint64_t voiced_ms = voiced_count * kFrameMs;
  // A first voiced frame at 25 skips 15 frames, 4800 samples, and moves the chunk's start by 300
  // ms.
  const std::size_t skip = (first > kLeadInFrames ? first - kLeadInFrames : 0) * kFrame;
  if (voiced_ms >= config_.min_voiced_ms && skip < taken_samples) {
    chunk.emplace();
    chunk->samples.assign(samples_.begin() + static_cast<std::ptrdiff_t>(skip),
                          samples_.begin() + static_cast<std::ptrdiff_t>(taken_samples));
    chunk->start_ms = start + skip / 16;
    chunk->voiced_ms = voiced_ms;
  }

  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(taken_samples));
  voiced_.erase(voiced_.begin(), voiced_.begin() + static_cast<std::ptrdiff_t>(taken_flags));

  // The cut may have taken part of the pause, so the run is recounted from the flags that remain.
  std::size_t run = 0;
  while (run < voiced_.size() && !voiced_[voiced_.size() - 1 - run]) ++run;
  silence_run_ms_ = run * kFrameMs;
  return chunk;
}

void Chunker::flush(std::vector<Chunk>& out) {
  if (pending_ > 0) {
    // The partial frame is padded and counted unvoiced, without touching the floor.
    samples_.resize(samples_.size() + (kFrame - pending_), 0);
    voiced_.push_back(false);
    pending_ = 0;
  }
  // With nothing buffered this is take(0), which yields no chunk.
  if (auto chunk = take(voiced_.size())) out.push_back(std::move(*chunk));
  silence_run_ms_ = 0;
}

std::vector<Chunk> Chunker::finish() {
  std::vector<Chunk> out;
  flush(out);
  return out;
}

std::vector<Chunk> Chunker::push_at(std::uint64_t end_ms, std::span<const std::int16_t> block) {
  std::vector<Chunk> out;
  const std::uint64_t length_ms = block.size() / 16;
  const std::uint64_t block_start = end_ms > length_ms ? end_ms - length_ms : 0;
  // Track time just after the last buffered sample, pending ones included.
  const std::uint64_t expected = chunk_start_ms_ + samples_.size() / 16;
  if (block_start > expected + kIgnoredGapMs) {
    const std::uint64_t gap = block_start - expected;
    if (gap > config_.min_silence_ms) {
      flush(out);
      // Replaces the position flush left, which ends at the old audio, so the gap counts in later
      // times.
      chunk_start_ms_ = block_start;
      silence_run_ms_ = 0;
    } else {
      // A 500 ms gap becomes 8000 zeros, classified like real silence, so filling it can itself
      // complete a chunk.
      const std::vector<std::int16_t> zeros(gap * 16, 0);
      auto filled = push(zeros);
      std::move(filled.begin(), filled.end(), std::back_inserter(out));
    }
  }
  auto rest = push(block);
  std::move(rest.begin(), rest.end(), std::back_inserter(out));
  return out;
}

}  // namespace dazo
