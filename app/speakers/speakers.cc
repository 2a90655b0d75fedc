/*
 * Turns stored voice records into transcript segments. The Others and Unknown records are picked
 * out by index, their voice text and length become parallel vectors and weights for clustering,
 * and the labels that come back are written over the tracks at those same indices. Text and times
 * pass through unchanged.
 */
#include "app/speakers/speakers.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/base64.h"

namespace dazo {

std::vector<std::size_t> other_speaker_indices(const std::vector<Stored>& stored) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto kind = stored[i].track.kind;
    if (kind == Speaker::Kind::Others || kind == Speaker::Kind::Unknown) out.push_back(i);
  }
  return out;
}

std::vector<float> decode_voice(std::string_view voice) {
  auto bytes = base64_decode(voice);
  if (!bytes) return {};
  static_assert(std::endian::native == std::endian::little);
  std::vector<float> v(bytes->size() / 4);
  // Copied rather than cast, since the decoded bytes need not be aligned for floats; 10 bytes make
  // 2 floats and the last 2 bytes are dropped.
  if (!v.empty()) std::memcpy(v.data(), bytes->data(), v.size() * 4);
  return v;
}

float segment_weight(const Stored& s) {
  // The subtraction is unsigned, so an end before the start would wrap to a huge weight.
  std::uint64_t ms = s.end_ms >= s.start_ms ? s.end_ms - s.start_ms : 0;
  return static_cast<float>(ms) / 1000.0f;
}

std::vector<Segment> assign_speakers(const std::vector<Stored>& stored,
                                     const ClusterOptions& options) {
  const auto others = other_speaker_indices(stored);
  std::vector<std::vector<float>> vectors;
  std::vector<float> weights;
  vectors.reserve(others.size());
  weights.reserve(others.size());
  for (std::size_t i : others) {
    // A voice that does not decode still adds an empty vector, so that label k belongs to
    // others[k].
    vectors.push_back(decode_voice(stored[i].voice));
    weights.push_back(segment_weight(stored[i]));
  }
  const Labels labels = cluster_voices(vectors, weights, options);
  std::vector<Speaker> speakers;
  speakers.reserve(stored.size());
  for (const Stored& s : stored) speakers.push_back(s.track);
  for (std::size_t k = 0; k < others.size(); ++k) {
    // Labels count from 0, voice numbers from 1.
    speakers[others[k]] = Speaker::voice(std::uint64_t{labels[k]} + 1);
  }
  std::vector<Segment> out;
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    out.push_back({speakers[i], stored[i].text, stored[i].start_ms, stored[i].end_ms});
  }
  return out;
}

std::uint64_t highest_voice(const std::vector<Segment>& segments) {
  std::uint64_t n = 0;
  for (const Segment& s : segments) {
    if (s.speaker.kind == Speaker::Kind::Voice) n = std::max(n, s.speaker.n);
  }
  return n;
}

}  // namespace dazo
