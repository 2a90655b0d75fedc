#include "voices/cluster.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace dazo {
namespace {

using Vector = std::vector<float>;
constexpr std::uint32_t kUnassigned = std::numeric_limits<std::uint32_t>::max();

float dot(const Vector& a, const Vector& b) {
  float s = -0.0f;
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) s += a[k] * b[k];
  return s;
}

// IEEE 754 totalOrder as a signed integer key.
std::int32_t order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

// The weight used in means: at least kMinWeight, and kMinWeight for NaN.
float mean_weight(float w) { return w >= kMinWeight ? w : kMinWeight; }

void normalize(Vector& v) {
  float ss = dot(v, v);
  if (!(ss > 0.0f)) return;
  float norm = std::sqrt(ss);
  for (float& x : v) x /= norm;
}

std::vector<Vector> l2_normalize_all(const std::vector<Vector>& embeddings) {
  std::vector<Vector> out = embeddings;
  for (auto& v : out) normalize(v);
  return out;
}

// Removes the weighted mean of the vectors of the common dimension and
// normalises again; vectors of any other length become empty.
void centre(std::vector<Vector>& vectors, const std::vector<float>& weights) {
  auto first =
      std::find_if(vectors.begin(), vectors.end(), [](const Vector& v) { return !v.empty(); });
  if (first == vectors.end()) return;
  const std::size_t dim = first->size();
  Vector mean(dim, 0.0f);
  float total = 0.0f;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].size() != dim) continue;
    float w = mean_weight(weights[i]);
    for (std::size_t k = 0; k < dim; ++k) mean[k] = vectors[i][k] * w + mean[k];
    total += w;
  }
  for (float& m : mean) m /= total;
  for (auto& v : vectors) {
    if (v.size() != dim) {
      v.clear();
      continue;
    }
    for (std::size_t k = 0; k < dim; ++k) v[k] = v[k] - mean[k];
    normalize(v);
  }
}

// Heaviest first under totalOrder; equal weights keep their order.
void sort_by_weight_desc(std::vector<std::size_t>& indices, const std::vector<float>& weights) {
  std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
    return order_key(weights[a]) > order_key(weights[b]);
  });
}

// The weighted, normalised mean of each non-empty group, in group order.
std::vector<Vector> weighted_centroids(const std::vector<std::vector<std::size_t>>& groups,
                                       const std::vector<Vector>& vectors,
                                       const std::vector<float>& weights) {
  std::vector<Vector> centroids;
  for (const auto& group : groups) {
    if (group.empty()) continue;
    Vector c(vectors[group.front()].size(), 0.0f);
    for (std::size_t i : group) {
      float w = mean_weight(weights[i]);
      std::size_t n = std::min(c.size(), vectors[i].size());
      for (std::size_t k = 0; k < n; ++k) c[k] = c[k] + w * vectors[i][k];
    }
    normalize(c);
    centroids.push_back(std::move(c));
  }
  return centroids;
}

// The most similar centroid; among equal similarities the last one.
std::size_t best_centroid(const Vector& v, const std::vector<Vector>& centroids) {
  std::size_t best = 0;
  float best_sim = dot(v, centroids[0]);
  for (std::size_t j = 1; j < centroids.size(); ++j) {
    float s = dot(v, centroids[j]);
    if (order_key(s) >= order_key(best_sim)) {
      best = j;
      best_sim = s;
    }
  }
  return best;
}

Labels relabel_by_first_appearance(const Labels& labels) {
  std::map<std::uint32_t, std::uint32_t> seen;
  Labels out;
  out.reserve(labels.size());
  for (std::uint32_t l : labels) {
    auto [it, fresh] = seen.try_emplace(l, static_cast<std::uint32_t>(seen.size()));
    out.push_back(it->second);
  }
  return out;
}

// Average-linkage merging of the candidates; the member lists of the
// clusters left, in cluster order.
std::vector<std::vector<std::size_t>> merge_candidates(const std::vector<std::size_t>& candidates,
                                                       const std::vector<Vector>& vectors,
                                                       const ClusterOptions& options) {
  const std::size_t m = candidates.size();
  std::vector<float> sim(m * m, 0.0f);
  auto at = [&](std::size_t a, std::size_t b) -> float& { return sim[a * m + b]; };
  for (std::size_t u = 0; u < m; ++u) {
    for (std::size_t v = u + 1; v < m; ++v) {
      at(u, v) = at(v, u) = dot(vectors[candidates[u]], vectors[candidates[v]]);
    }
  }
  std::vector<std::vector<std::size_t>> members(m);
  for (std::size_t u = 0; u < m; ++u) members[u] = {candidates[u]};
  std::vector<bool> active(m, true);
  std::size_t alive = m;
  const std::uint64_t target = options.fixed ? std::max<std::uint64_t>(options.count, 1) : 1;

  while (alive > target) {
    float best = std::numeric_limits<float>::lowest();
    std::size_t ba = m, bb = m;
    for (std::size_t a = 0; a < m; ++a) {
      if (!active[a]) continue;
      for (std::size_t b = a + 1; b < m; ++b) {
        if (active[b] && at(a, b) > best) {
          best = at(a, b);
          ba = a;
          bb = b;
        }
      }
    }
    if (ba == m) break;  // only NaN similarities are left: nothing can merge
    if (!options.fixed && options.threshold > best) break;
    auto na = static_cast<float>(members[ba].size());
    auto nb = static_cast<float>(members[bb].size());
    for (std::size_t x = 0; x < m; ++x) {
      if (!active[x] || x == ba || x == bb) continue;
      float s = (at(bb, x) * nb + at(ba, x) * na) / (na + nb);
      at(ba, x) = at(x, ba) = s;
    }
    members[ba].insert(members[ba].end(), members[bb].begin(), members[bb].end());
    members[bb].clear();
    active[bb] = false;
    --alive;
  }
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t u = 0; u < m; ++u) {
    if (active[u]) groups.push_back(std::move(members[u]));
  }
  return groups;
}

// Drops, one at a time, the centroid that wins the least candidate weight
// while that is under kMinClusterShare of the whole.
void prune_small(std::vector<Vector>& centroids, const std::vector<std::size_t>& candidates,
                 const std::vector<Vector>& vectors, const std::vector<float>& weights) {
  while (centroids.size() >= 2) {
    std::vector<float> mass(centroids.size(), 0.0f);
    for (std::size_t i : candidates) mass[best_centroid(vectors[i], centroids)] += weights[i];
    float total = -0.0f;
    for (float x : mass) total += x;
    std::size_t smallest = 0;
    for (std::size_t j = 1; j < mass.size(); ++j) {
      if (order_key(mass[j]) < order_key(mass[smallest])) smallest = j;
    }
    if (mass[smallest] >= total * kMinClusterShare) return;
    centroids.erase(centroids.begin() + static_cast<std::ptrdiff_t>(smallest));
  }
}

// Joins clusters that are one voice. Centring takes away what all the
// utterances share, so with a single speaker it leaves only what tells their
// utterances apart, and the merging stops with that speaker in several
// clusters. Such parts stay close to one another without the centring, so
// while two clusters' uncentred centroids are at least `same_voice` alike,
// the pair most alike becomes one cluster. With the shipped model, one
// voice's parts measured 0.82 and up, and two people whom the merging kept
// apart at most 0.82 (two near espeak-ng variants): hence 0.85.
void join_same_voice(std::vector<Vector>& centroids, const std::vector<std::size_t>& candidates,
                     const std::vector<Vector>& vectors, const std::vector<Vector>& unit,
                     const std::vector<float>& weights, float same_voice) {
  while (centroids.size() >= 2) {
    std::vector<std::vector<std::size_t>> groups(centroids.size());
    for (std::size_t i : candidates) groups[best_centroid(vectors[i], centroids)].push_back(i);
    std::vector<Vector> plain(centroids.size());
    for (std::size_t j = 0; j < groups.size(); ++j) {
      if (!groups[j].empty()) plain[j] = weighted_centroids({groups[j]}, unit, weights)[0];
    }
    // The most alike pair, the first in scan order among equals.
    std::optional<float> best;
    std::size_t ba = 0, bb = 0;
    for (std::size_t a = 0; a < plain.size(); ++a) {
      for (std::size_t b = a + 1; b < plain.size(); ++b) {
        if (plain[a].empty() || plain[b].empty()) continue;
        float s = dot(plain[a], plain[b]);
        if (s >= same_voice && (!best || s > *best)) {
          best = s;
          ba = a;
          bb = b;
        }
      }
    }
    if (!best) return;
    groups[ba].insert(groups[ba].end(), groups[bb].begin(), groups[bb].end());
    centroids[ba] = weighted_centroids({groups[ba]}, vectors, weights)[0];
    centroids.erase(centroids.begin() + static_cast<std::ptrdiff_t>(bb));
  }
}

void assign(Labels& labels, const std::vector<Vector>& vectors,
            const std::vector<Vector>& centroids) {
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (!vectors[i].empty())
      labels[i] = static_cast<std::uint32_t>(best_centroid(vectors[i], centroids));
  }
}

void forward_fill(Labels& labels) {
  auto first =
      std::find_if(labels.begin(), labels.end(), [](std::uint32_t l) { return l != kUnassigned; });
  std::uint32_t carried = first == labels.end() ? 0 : *first;
  for (auto& l : labels) {
    if (l == kUnassigned) {
      l = carried;
    } else {
      carried = l;
    }
  }
}

}  // namespace

Labels cluster_voices(const std::vector<std::vector<float>>& embeddings,
                      const std::vector<float>& weights, const ClusterOptions& options) {
  const std::size_t n = embeddings.size();
  if (n == 0) return {};
  const std::vector<Vector> unit = l2_normalize_all(embeddings);
  std::vector<Vector> vectors = unit;
  centre(vectors, weights);

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < n; ++i) {
    if (!vectors[i].empty() && weights[i] >= kCandidateWeight) candidates.push_back(i);
  }
  if (candidates.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!vectors[i].empty()) candidates.push_back(i);
    }
  }
  if (candidates.empty()) return Labels(n, 0);
  sort_by_weight_desc(candidates, weights);
  if (candidates.size() > kCandidateLimit) candidates.resize(kCandidateLimit);

  auto groups = merge_candidates(candidates, vectors, options);
  std::vector<Vector> centroids = weighted_centroids(groups, vectors, weights);
  if (!options.fixed) {
    prune_small(centroids, candidates, vectors, weights);
    join_same_voice(centroids, candidates, vectors, unit, weights, options.same_voice);
  }

  Labels labels(n, kUnassigned);
  for (int pass = 0; pass < kRefinePasses; ++pass) {
    assign(labels, vectors, centroids);
    for (std::size_t j = 0; j < centroids.size(); ++j) {
      std::vector<std::size_t> group;
      for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] == j) group.push_back(i);
      }
      if (!group.empty()) centroids[j] = weighted_centroids({group}, vectors, weights)[0];
    }
  }
  assign(labels, vectors, centroids);
  forward_fill(labels);
  return relabel_by_first_appearance(labels);
}

}  // namespace dazo
