// Timed program for speaker separation.
//
//   dazo_voices_bench [--turns N]
//
// Purity and voice count: for one to four voices taking turns (N turns,
// default 24), every turn is embedded with the application's model and the
// turns are clustered by the automatic rule.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"
#include "voices/cluster.h"
#include "voices/extractor.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kVoices = {"espeak:en+m2", "flite:rms", "espeak:en+f2",
                                          "espeak:en+m5"};

// The share of turns whose label is their cluster's majority voice.
double purity(const std::vector<dazo::testing::Turn>& turns, const dazo::Labels& labels) {
  std::map<std::uint32_t, std::map<std::size_t, std::size_t>> counts;
  for (std::size_t i = 0; i < turns.size(); ++i) ++counts[labels[i]][turns[i].voice];
  std::size_t right = 0;
  for (const auto& [label, voices] : counts) {
    std::size_t most = 0;
    for (const auto& [voice, n] : voices) most = std::max(most, n);
    right += most;
  }
  return static_cast<double>(right) / static_cast<double>(turns.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t turns = 24;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--turns") == 0) turns = std::strtoul(argv[i + 1], nullptr, 10);
  }
  auto extractor =
      dazo::new_voice_extractor(DAZO_VOICES_MODEL, std::thread::hardware_concurrency());
  if (!extractor) {
    std::fprintf(stderr, "%s\n", extractor.error().text().c_str());
    return 1;
  }
  dazo::testing::TempDir dir;
  std::printf("purity and voice count, %zu turns, automatic rule:\n", turns);
  for (std::size_t k = 1; k <= kVoices.size(); ++k) {
    std::vector<std::string> voices(kVoices.begin(), kVoices.begin() + static_cast<long>(k));
    auto c = dazo::testing::conversation(voices, turns, dir.path());
    if (!c) {
      std::fprintf(stderr, "could not generate speech\n");
      return 1;
    }
    std::vector<std::vector<float>> vectors;
    std::vector<float> weights;
    for (const auto& t : c->turns) {
      std::span<const std::int16_t> part(c->audio.data() + t.start_ms * 16,
                                         (t.end_ms - t.start_ms) * 16);
      vectors.push_back(dazo::embed_voice(*extractor, part));
      weights.push_back(static_cast<float>(t.end_ms - t.start_ms) / 1000.0f);
    }
    auto labels = dazo::cluster_voices(vectors, weights, {});
    std::set<std::uint32_t> distinct(labels.begin(), labels.end());
    std::printf("  %zu voice(s): %zu found, purity %.3f\n", k, distinct.size(),
                purity(c->turns, labels));
  }
  return 0;
}
