// Timed program for speaker separation.
//
//   dazo_voices_bench [--turns N] [--minutes M] [--threads T] [--voices espeak:en+m2,...]
//                     [--sweep 0.8,0.85,...]
//
// T: the model's threads, by default as many as the voice pass takes.
// --sweep 0.8,0.85,...: also the voice count with clusters joined from each
// of these similarities on.
//
// The voice pass: an import of M minutes (default 60) of the voices taking
// turns, written as a WAV file, goes through embed_segments (reading every
// window from the file, with progress events) and, in the same run, every
// same window already in memory goes through the bare extractor, each twice
// and in turn; both times and their ratio are printed.
//
// Purity and voice count: for the first one, two ... of the voices taking
// turns (N turns, default 24), every turn is embedded with the application's
// model and the turns are clustered by the automatic rule, with and without
// the joining of clusters that are one voice.
#include <algorithm>
#include <chrono>
#include <cmath>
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

// None of them was in the model's fit.
const std::vector<std::string> kVoices = {"espeak:en+m2", "espeak:en+f2", "espeak:en+david",
                                          "flite:rms"};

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

int voice_pass(const dazo::VoiceExtractor& extractor, const std::vector<std::string>& voices,
               std::size_t minutes, const std::filesystem::path& dir) {
  auto c = dazo::testing::conversation(voices, 24, dir);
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

  std::vector<dazo::Samples> windows;
  for (const auto& s : segments) {
    auto w = dazo::voice_window(s);
    windows.emplace_back(audio.begin() + static_cast<long>(w.start),
                         audio.begin() + static_cast<long>(std::min<std::uint64_t>(
                                             w.start + w.count, audio.size())));
  }
  // Warmed up first, then the two in turn (bare, pass, pass, bare), so that
  // neither pays alone for a cold start or a change of the machine's pace.
  for (std::size_t i = 0; i < std::min<std::size_t>(windows.size(), 8); ++i) {
    (void)dazo::embed_voice(extractor, windows[i]);
  }
  auto app = std::make_shared<CountingApp>();
  double pass = 0, bare = 0;
  std::size_t embedded = 0;
  for (int round = 0; round < 4; ++round) {
    auto start = Clock::now();
    if (round == 1 || round == 2) {
      auto records = dazo::embed_segments(segments, sources, extractor, {}, app, "bench");
      pass += seconds_since(start);
      if (!records) return 1;
    } else {
      embedded = 0;
      for (const auto& w : windows) {
        auto v = dazo::embed_voice(extractor, w);
        embedded += v && !v->empty() ? 1 : 0;
      }
      bare += seconds_since(start);
    }
  }
  pass /= 2;
  bare /= 2;
  // What the pass does besides the model, the same way: reading each window
  // from the file, the text form of a vector, the progress events.
  auto start = Clock::now();
  const std::vector<float> vector(extractor.dim(), 0.5f);
  auto quiet = std::make_shared<CountingApp>();
  for (const auto& seg : segments) {
    auto w = dazo::voice_window(seg);
    auto samples = sources[0].source->read_range(w.start, w.count);
    if (!samples) return 1;
    (void)dazo::voice_text(vector);
    (void)quiet->emit_event(dazo::kProgressEvent,
                            dazo::serialize_progress({"bench", "voices", 1, segments.size(), {}}));
  }
  const double own = seconds_since(start);

  std::printf("voice pass of %zu min (%zu utterances, %zu embedded, %zu events per pass): %.2f s\n",
              minutes, segments.size(), embedded, app->events / 2, pass);
  std::printf("bare extractor on the same windows: %.2f s; ratio %.3f (means of two runs each)\n",
              bare, pass / bare);
  std::printf("the pass's own work without the model (reads, text form, events): %.3f s\n", own);
  return 0;
}

// The uncentred, weighted, normalised mean of each label's vectors.
std::map<std::uint32_t, std::vector<float>> plain_centroids(
    const std::vector<std::vector<float>>& vectors, const std::vector<float>& weights,
    const dazo::Labels& labels) {
  std::map<std::uint32_t, std::vector<float>> out;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    float norm = 0.0f;
    for (float x : vectors[i]) norm += x * x;
    auto& c = out[labels[i]];
    c.resize(vectors[i].size(), 0.0f);
    for (std::size_t d = 0; d < c.size(); ++d) {
      c[d] += std::max(weights[i], 0.1f) * vectors[i][d] / std::sqrt(norm);
    }
  }
  for (auto& [label, c] : out) {
    float norm = 0.0f;
    for (float x : c) norm += x * x;
    for (float& x : c) x /= std::sqrt(norm);
  }
  return out;
}

// One fixture: the turns embedded and clustered by the automatic rule, with
// and without the joining of clusters that are one voice. Without it, also
// how alike the uncentred centroids of the clusters are, between clusters
// of one voice and between clusters of different voices.
int clustering(const dazo::VoiceExtractor& extractor, const std::vector<std::string>& voices,
               std::size_t turns, const std::vector<float>& sweep,
               const std::filesystem::path& dir) {
  auto c = dazo::testing::conversation(voices, turns, dir);
  if (!c) return 1;
  std::vector<std::vector<float>> vectors;
  std::vector<float> weights;
  for (const auto& t : c->turns) {
    std::span<const std::int16_t> part(c->audio.data() + t.start_ms * 16,
                                       (t.end_ms - t.start_ms) * 16);
    auto v = dazo::embed_voice(extractor, part);
    if (!v) return 1;
    vectors.push_back(std::move(v).value());
    weights.push_back(static_cast<float>(t.end_ms - t.start_ms) / 1000.0f);
  }
  auto count = [](const dazo::Labels& l) {
    return std::set<std::uint32_t>(l.begin(), l.end()).size();
  };
  dazo::ClusterOptions plain;
  plain.same_voice = 2.0f;
  const auto split = dazo::cluster_voices(vectors, weights, plain);
  const auto joined = dazo::cluster_voices(vectors, weights, {});

  std::map<std::uint32_t, std::map<std::size_t, std::size_t>> members;
  for (std::size_t i = 0; i < split.size(); ++i) ++members[split[i]][c->turns[i].voice];
  std::map<std::uint32_t, std::size_t> majority;
  for (const auto& [label, by_voice] : members) {
    majority[label] = std::max_element(by_voice.begin(), by_voice.end(), [](auto& a, auto& b) {
                        return a.second < b.second;
                      })->first;
  }
  const auto centroids = plain_centroids(vectors, weights, split);
  float same_min = 2.0f, same_max = -2.0f, other_max = -2.0f;
  for (auto a = centroids.begin(); a != centroids.end(); ++a) {
    for (auto b = std::next(a); b != centroids.end(); ++b) {
      float s = 0.0f;
      for (std::size_t d = 0; d < a->second.size(); ++d) s += a->second[d] * b->second[d];
      if (majority[a->first] == majority[b->first]) {
        same_min = std::min(same_min, s);
        same_max = std::max(same_max, s);
      } else {
        other_max = std::max(other_max, s);
      }
    }
  }
  std::printf("  %zu voice(s): %zu found, purity %.3f; without joining %zu found, purity %.3f",
              voices.size(), count(joined), purity(c->turns, joined), count(split),
              purity(c->turns, split));
  if (same_max > -2.0f) std::printf("; one voice's clusters %.3f..%.3f alike", same_min, same_max);
  if (other_max > -2.0f) std::printf("; different voices' clusters at most %.3f", other_max);
  for (float t : sweep) {
    dazo::ClusterOptions o;
    o.same_voice = t;
    std::printf("; at %.2f %zu", static_cast<double>(t),
                count(dazo::cluster_voices(vectors, weights, o)));
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t turns = 24;
  std::size_t minutes = 60;
  std::vector<std::string> voices = kVoices;
  unsigned threads = dazo::available_threads();
  std::vector<float> sweep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--turns") == 0) turns = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--sweep") == 0) {
      for (char* at = argv[i + 1]; *at != '\0';) {
        char* end = nullptr;
        sweep.push_back(std::strtof(at, &end));
        at = *end == ',' ? end + 1 : end;
      }
    }
    if (std::strcmp(argv[i], "--threads") == 0) {
      threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (std::strcmp(argv[i], "--voices") == 0) {
      voices.clear();
      std::string list = argv[i + 1];
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        voices.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    }
  }
  auto extractor = dazo::new_voice_extractor(DAZO_VOICES_MODEL, threads);
  if (!extractor) {
    std::fprintf(stderr, "%s\n", extractor.error().text().c_str());
    return 1;
  }
  dazo::testing::TempDir dir;
  if (voice_pass(*extractor, voices, minutes, dir.path()) != 0) {
    std::fprintf(stderr, "the voice pass could not run\n");
    return 1;
  }
  if (turns == 0) return 0;
  std::printf("purity and voice count, %zu turns, automatic rule:\n", turns);
  for (std::size_t k = 1; k <= voices.size(); ++k) {
    std::vector<std::string> some(voices.begin(), voices.begin() + static_cast<long>(k));
    if (clustering(*extractor, some, turns, sweep, dir.path()) != 0) {
      std::fprintf(stderr, "could not generate speech\n");
      return 1;
    }
  }
  return 0;
}
