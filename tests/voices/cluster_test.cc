#include "voices/cluster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace dazo {
namespace {

using V = std::vector<float>;

// Deterministic noise in [-1, 1].
float noise(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
}

// An utterance of speaker `who` (one of `dims` directions) with some spread.
V utterance(std::size_t who, std::uint32_t& state, float spread = 0.15f) {
  V v(8, 0.0f);
  v[who] = 1.0f;
  for (std::size_t k = 4; k < 8; ++k) v[k] = spread * noise(state);
  return v;
}

std::size_t distinct(const Labels& l) { return std::set<std::uint32_t>(l.begin(), l.end()).size(); }

const ClusterOptions kAuto{};
ClusterOptions fixed(std::size_t n) { return {true, 0.0f, n}; }

TEST(ClusterVoices, EmptyAndVectorlessInputs) {
  EXPECT_TRUE(cluster_voices({}, {}, kAuto).empty());
  EXPECT_EQ(cluster_voices({{}, {}, {}}, {2, 2, 2}, kAuto), (Labels{0, 0, 0}));
  EXPECT_EQ(cluster_voices({{}, {1, 0, 0}, {}}, {2, 2, 2}, kAuto), (Labels{0, 0, 0}));
}

TEST(ClusterVoices, TwoSpeakersTakingTurnsWithForwardFill) {
  std::uint32_t s = 1;
  std::vector<V> e;
  std::vector<float> w;
  // [none], A, B, A, B, [none], A, B, [another length], A, B ...
  e.push_back({});
  w.push_back(3);
  for (int i = 0; i < 12; ++i) {
    e.push_back(utterance(i % 2, s));
    w.push_back(2.0f);
  }
  e.insert(e.begin() + 5, V{});
  w.insert(w.begin() + 5, 0.3f);
  e.insert(e.begin() + 8, V{1, 0, 0});
  w.insert(w.begin() + 8, 2.0f);
  Labels l = cluster_voices(e, w, kAuto);
  Labels expected = {0, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1};
  EXPECT_EQ(l, expected);
}

TEST(ClusterVoices, OneSpeakerWithManyUtterancesIsOneVoice) {
  for (float spread : {0.1f, 0.2f, 0.3f}) {
    std::uint32_t s = 7;
    std::vector<V> e;
    std::vector<float> w;
    for (int i = 0; i < 40; ++i) {
      e.push_back(utterance(0, s, spread));
      w.push_back(1.5f + static_cast<float>(i % 5));
    }
    EXPECT_EQ(distinct(cluster_voices(e, w, kAuto)), 1u) << spread;
    // Centring alone splits it: what the joining mends.
    ClusterOptions unjoined;
    unjoined.same_voice = 2.0f;
    EXPECT_GT(distinct(cluster_voices(e, w, unjoined)), 1u) << spread;
  }
}

// Two people whose voices share much (uncentred centroids about 0.82 alike)
// but whom the merging tells apart stay two: the joining of one voice's
// parts must not take them for one.
TEST(ClusterVoices, TwoAlikeSpeakersKeptApartByTheMergingAreNotJoined) {
  std::uint32_t s = 17;
  std::vector<V> e;
  std::vector<float> w;
  for (int i = 0; i < 30; ++i) {
    V v(8, 0.0f);
    v[0] = 1.0f;
    v[1] = i % 2 == 0 ? 0.31f : -0.31f;
    for (std::size_t k = 4; k < 8; ++k) v[k] = 0.05f * noise(s);
    e.push_back(v);
    w.push_back(2.0f);
  }
  Labels l = cluster_voices(e, w, kAuto);
  for (std::size_t i = 0; i < l.size(); ++i) EXPECT_EQ(l[i], i % 2) << i;
}

TEST(ClusterVoices, SeveralSpeakersStayApart) {
  for (std::size_t speakers = 2; speakers <= 4; ++speakers) {
    std::uint32_t s = 11;
    std::vector<V> e;
    std::vector<float> w;
    for (std::size_t i = 0; i < 10 * speakers; ++i) {
      e.push_back(utterance(i % speakers, s, 0.3f));
      w.push_back(2.0f);
    }
    Labels l = cluster_voices(e, w, kAuto);
    for (std::size_t i = 0; i < l.size(); ++i) EXPECT_EQ(l[i], i % speakers) << speakers;
  }
}

TEST(ClusterVoices, LightUtterancesAreCandidatesWhenNothingElseIs) {
  std::uint32_t s = 3;
  std::vector<V> e;
  for (int i = 0; i < 8; ++i) e.push_back(utterance(i % 2, s));
  Labels l = cluster_voices(e, std::vector<float>(8, 0.5f), kAuto);
  EXPECT_EQ(l, (Labels{0, 1, 0, 1, 0, 1, 0, 1}));
}

TEST(ClusterVoices, FixedCount) {
  std::uint32_t s = 5;
  std::vector<V> e;
  for (int i = 0; i < 9; ++i) e.push_back(utterance(i % 3, s));
  std::vector<float> w(9, 2.0f);
  EXPECT_EQ(cluster_voices(e, w, fixed(1)), Labels(9, 0));
  EXPECT_EQ(cluster_voices(e, w, fixed(0)), Labels(9, 0));
  EXPECT_EQ(distinct(cluster_voices(e, w, fixed(2))), 2u);
  // At least as many as candidates: no merging; identical utterances share a voice.
  std::vector<V> three = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  EXPECT_EQ(cluster_voices(three, {2, 2, 2}, fixed(5)), (Labels{0, 1, 2}));
}

// After a merge, a cluster's similarity to each other cluster is the mean of
// its members' similarities, each member counted once. Here the cluster of
// three then takes one of the two utterances left; with the member counts
// swapped in the average, those two would pair up instead (similarities
// below are those after centring).
TEST(ClusterVoices, AverageLinkageCountsEveryMemberOnce) {
  struct Case {
    const char* name;
    std::vector<V> embeddings;
    Labels labels;
  };
  const Case cases[] = {
      // 3 and 4 are one point; then {2} (one member) + {3, 4} (two):
      // {2, 3, 4} to 1 is (0.223 x 2 - 0.702) / 3 = -0.086, above 0 to 1
      // (-0.302); swapped it would be -0.394 and 0 would join 1.
      {"the lighter cluster first", {{-3, 0}, {3, 3}, {3, -2}, {3, 0}, {1, 0}}, {0, 1, 1, 1, 1}},
      // 2 and 4 are one point; then {2, 4} (two members) + {3} (one):
      // {2, 3, 4} to 0 is (0.161 x 2 - 0.732) / 3 = -0.137, above 0 to 1
      // (-0.381); swapped it would be -0.434 and 0 would join 1.
      {"the heavier cluster first", {{-1, 2}, {0, -1}, {1, 2}, {3, 2}, {1, 2}}, {0, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cluster_voices(c.embeddings, std::vector<float>(5, 2.0f), fixed(2)), c.labels)
        << c.name;
  }
}

// Rows of a Hadamard matrix: exact in float through centring and
// normalisation, so the pair search meets exact ties.
TEST(ClusterVoices, EqualSimilaritiesMergeTheFirstPairInScanOrder) {
  V h1 = {0.5f, -0.5f, 0.5f, -0.5f}, h2 = {0.5f, 0.5f, -0.5f, -0.5f};
  V n1 = {-0.5f, 0.5f, -0.5f, 0.5f}, n2 = {-0.5f, -0.5f, 0.5f, 0.5f};
  // Pairs (0,2), (0,3), (1,2), (1,3) all have similarity 0: (0,2) merges.
  EXPECT_EQ(cluster_voices({h1, n1, h2, n2}, {2, 2, 2, 2}, fixed(3)), (Labels{0, 1, 0, 2}));
}

TEST(ClusterVoices, AnUtteranceEquallyNearTwoCentroidsTakesTheLaterOne) {
  const float r = std::sqrt(0.5f);
  // The light third utterance is no candidate and lies exactly between the two.
  EXPECT_EQ(cluster_voices({{1, 0}, {0, 1}, {r, r}}, {2, 2, 0.5f}, fixed(2)), (Labels{0, 1, 1}));
}

TEST(ClusterVoices, ClustersUnderThreePercentOfTheWeightArePruned) {
  std::uint32_t s = 9;
  std::vector<V> e;
  std::vector<float> w;
  for (int i = 0; i < 40; ++i) {
    e.push_back(utterance(i % 2, s));
    w.push_back(2.0f);
  }
  e.push_back(utterance(2, s));  // 1.3 s of 81.3: a cluster of its own is dropped
  w.push_back(1.3f);
  Labels l = cluster_voices(e, w, kAuto);
  EXPECT_EQ(distinct(l), 2u);
  // Under a fixed count nothing is pruned.
  EXPECT_EQ(distinct(cluster_voices(e, w, fixed(3))), 3u);
  // At 5 % it stays a voice of its own.
  w.back() = 4.5f;
  EXPECT_EQ(distinct(cluster_voices(e, w, kAuto)), 3u);
}

TEST(ClusterVoices, OnlyTheHeaviestCandidatesMergeButEveryoneIsLabelled) {
  std::uint32_t s = 13;
  std::vector<V> e;
  std::vector<float> w;
  // 60 light utterances of a second voice (1.25 s each, 4 % of the weight)
  // behind 820 heavier ones of the first: the 800 kept are all the first voice.
  for (int i = 0; i < 820; ++i) {
    e.push_back(utterance(0, s));
    w.push_back(2.0f);
  }
  for (int i = 0; i < 60; ++i) {
    e.push_back(utterance(1, s));
    w.push_back(1.25f);
  }
  EXPECT_EQ(cluster_voices(e, w, kAuto), Labels(880, 0));
  // With fewer of the first voice the second takes part and is found.
  e.erase(e.begin(), e.begin() + 100);
  w.erase(w.begin(), w.begin() + 100);
  Labels l = cluster_voices(e, w, kAuto);
  EXPECT_EQ(l.front(), 0u);
  EXPECT_EQ(l.back(), 1u);
}

}  // namespace
}  // namespace dazo
