// Timed program for speaker separation.
//
//   dazo_voices_bench [--turns N] [--minutes M]
//
// The voice pass: an import of M minutes (default 60) of four voices taking
// turns, written as a WAV file, goes through embed_segments (reading every
// window from the file, with progress events) and, in the same run, every
// same window already in memory goes through the bare extractor; both times
// and their ratio are printed.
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
#include <vector>

#include "app/speakers/voice_pass.h"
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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts the events instead of keeping them.
class CountingApp final : public dazo::AppHandle {
 public:
  void allow_asset_dir(const std::filesystem::path&) override {}
  std::size_t events = 0;

 protected:
  dazo::Result<void, std::string> deliver(std::string_view, std::string) override {
    ++events;
    return {};
  }
};

int voice_pass(const dazo::VoiceExtractor& extractor, std::size_t minutes,
               const std::filesystem::path& dir) {
  auto c = dazo::testing::conversation(kVoices, 24, dir);
  if (!c) return 1;
  // The turns again and again, to the length asked for.
  dazo::Samples audio;
  std::vector<dazo::Segment> segments;
  const std::uint64_t target = minutes * 60 * 16000;
  while (audio.size() < target) {
    const std::uint64_t base = audio.size() / 16;
    for (const auto& t : c->turns) {
      segments.push_back({dazo::Speaker::unknown(), "реплика", base + t.start_ms, base + t.end_ms});
    }
    audio.insert(audio.end(), c->audio.begin(), c->audio.end());
  }
  auto path = dir / "hour.wav";
  auto writer = dazo::WavWriter::create(path);
  if (!writer || !writer->append(audio) || !writer->finalize()) return 1;
  auto reader = dazo::open_wav(path);
  if (!reader) return 1;
  std::vector<dazo::TrackSource> sources = {
      {dazo::Speaker::unknown(), std::make_shared<dazo::WavReader>(*reader)}};

  auto app = std::make_shared<CountingApp>();
  auto start = Clock::now();
  auto records = dazo::embed_segments(segments, sources, extractor, {}, app, "bench");
  const double pass = seconds_since(start);
  if (!records) return 1;

  std::vector<dazo::Samples> windows;
  for (const auto& s : segments) {
    auto w = dazo::voice_window(s);
    windows.emplace_back(audio.begin() + static_cast<long>(w.start),
                         audio.begin() + static_cast<long>(std::min<std::uint64_t>(
                                             w.start + w.count, audio.size())));
  }
  start = Clock::now();
  std::size_t embedded = 0;
  for (const auto& w : windows) embedded += dazo::embed_voice(extractor, w).empty() ? 0 : 1;
  const double bare = seconds_since(start);

  std::printf("voice pass of %zu min (%zu utterances, %zu embedded, %zu events): %.2f s\n", minutes,
              segments.size(), embedded, app->events, pass);
  std::printf("bare extractor on the same windows: %.2f s; ratio %.3f\n", bare, pass / bare);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t turns = 24;
  std::size_t minutes = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--turns") == 0) turns = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::strtoul(argv[i + 1], nullptr, 10);
  }
  auto extractor =
      dazo::new_voice_extractor(DAZO_VOICES_MODEL, std::thread::hardware_concurrency());
  if (!extractor) {
    std::fprintf(stderr, "%s\n", extractor.error().text().c_str());
    return 1;
  }
  dazo::testing::TempDir dir;
  if (voice_pass(*extractor, minutes, dir.path()) != 0) {
    std::fprintf(stderr, "the voice pass could not run\n");
    return 1;
  }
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
