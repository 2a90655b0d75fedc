#include <cmath>

#include "audio/pcm.h"

namespace dazo {
namespace {

// Clamp, scale by 32767 and truncate toward zero, so -1.0 gives -32767. A NaN
// compares false with everything and would slip through a clamp into an
// out-of-range conversion: it is silence instead.
std::int16_t to_i16(float v) {
  if (std::isnan(v)) return 0;
  if (v > 1.0f) v = 1.0f;
  if (v < -1.0f) v = -1.0f;
  return static_cast<std::int16_t>(v * 32767.0f);
}

// Sum in channel order, then divide: the rounding is part of the behaviour.
float frame_mean(const float* frame, std::size_t channels) {
  float sum = 0.0f;
  for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
  return sum / static_cast<float>(channels);
}

}  // namespace

Samples to_mono_16k(std::span<const float> samples, std::size_t channels, std::uint32_t rate) {
  if (channels == 0) channels = 1;
  const std::size_t frames = samples.size() / channels;
  // Means are taken where needed rather than collected first: the output is
  // the only allocation.
  auto mean = [&](std::size_t i) { return frame_mean(&samples[i * channels], channels); };

  Samples out;
  if (rate == kSampleRate) {
    out.reserve(frames);
    for (std::size_t i = 0; i < frames; ++i) out.push_back(to_i16(mean(i)));
  } else if (rate % kSampleRate == 0) {
    const std::size_t k = rate / kSampleRate;
    if (k == 0) return out;  // rate 0: no group ever completes
    const auto kf = static_cast<float>(k);
    out.reserve(frames / k);
    for (std::size_t g = 0; g + k <= frames; g += k) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < k; ++i) sum += mean(g + i);
      out.push_back(to_i16(sum / kf));
    }
  } else {
    const double ratio = static_cast<double>(rate) / 16000.0;
    const auto count = static_cast<std::size_t>(std::floor(static_cast<double>(frames) / ratio));
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const double pos = static_cast<double>(i) * ratio;
      const auto j = static_cast<std::size_t>(pos);
      const float a = mean(j);
      const float b = j + 1 < frames ? mean(j + 1) : a;
      const auto f = static_cast<float>(pos - static_cast<double>(j));
      out.push_back(to_i16((b - a) * f + a));
    }
  }
  return out;
}

Resampler::Resampler(std::size_t channels, std::uint32_t rate)
    : channels_(channels == 0 ? 1 : channels), rate_(rate) {}

void Resampler::push(std::span<const float> block, Samples& out) {
  const std::size_t frames = block.size() / channels_;
  const float* p = block.data();
  if (rate_ == kSampleRate) {
    for (std::size_t i = 0; i < frames; ++i)
      out.push_back(to_i16(frame_mean(p + i * channels_, channels_)));
    return;
  }
  // A rate of 0 lands here with k = 0: the group never completes and nothing
  // is output, rather than dividing by zero below.
  if (rate_ % kSampleRate == 0) {
    const std::uint32_t k = rate_ / kSampleRate;
    for (std::size_t i = 0; i < frames; ++i) {
      block_sum_ += frame_mean(p + i * channels_, channels_);
      if (++block_count_ == k) {
        out.push_back(to_i16(block_sum_ / static_cast<float>(k)));
        block_sum_ = 0.0f;
        block_count_ = 0;
      }
    }
    return;
  }
  const double step = static_cast<double>(rate_) / 16000.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = frame_mean(p + i * channels_, channels_);
    if (has_prev_) {
      const auto index = static_cast<double>(frame_index_);
      while (position_ < index) {
        const auto f = static_cast<float>(position_ - (index - 1.0));
        out.push_back(to_i16(f * (v - prev_) + prev_));
        position_ += step;
      }
    }
    prev_ = v;
    has_prev_ = true;
    ++frame_index_;
  }
}

}  // namespace dazo
