// Speaker clustering: one voice vector and one weight (seconds of speech) per
// utterance in, one speaker label per utterance out, numbered 0, 1, 2... in
// the order in which the speakers first appear.
//
// Agglomerative clustering with average linkage of the mean-centred,
// length-normalised vectors; by the automatic rule, a pruning of tiny
// clusters and a joining of clusters that are one voice; two refinement
// passes, and a forward fill for utterances without a vector. Everything is
// 32-bit float arithmetic in a fixed order, built without contraction into
// fused multiply-adds, so a result is the same on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dazo {

struct ClusterOptions {
  // false: merge while the best average similarity is at least `threshold`,
  // then drop clusters under 3 % of the weight; true: merge down to `count`.
  bool fixed = false;
  float threshold = 0.0f;
  std::uint64_t count = 0;  // 0 counts as 1
  // Threshold rule only: clusters whose uncentred centroids are at least this
  // alike are one voice and are joined; above 1 nothing is joined.
  float same_voice = 0.85f;
};

inline constexpr float kMinWeight = 0.1f;        // floor of every weight in a mean
inline constexpr float kCandidateWeight = 1.2f;  // seconds of speech to take part in merging
inline constexpr std::size_t kCandidateLimit = 800;
inline constexpr float kMinClusterShare = 0.03f;
inline constexpr int kRefinePasses = 2;

using Labels = std::vector<std::uint32_t>;

// An empty vector means no voice is known for that utterance; a vector of
// another length than the first usable one counts as empty. weights has the
// length of embeddings.
Labels cluster_voices(const std::vector<std::vector<float>>& embeddings,
                      const std::vector<float>& weights, const ClusterOptions& options);

}  // namespace dazo
