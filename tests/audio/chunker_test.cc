/*
 * Feeds a Chunker synthetic 16 kHz signals whose loudness is set frame by frame, then compares the
 * chunks, their start times and the state left behind with fixed values or with a second run.
 * Tables of loudness runs become samples, go through push or push_at, and the returned chunks are
 * reduced to start, length and voiced time so that a whole result compares at once. Chunks can
 * come out of finish as well as the push calls, so a full result needs both. A frame is 20 ms, or
 * 320 samples.
 */
#include "audio/chunker.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace dazo {
namespace {

constexpr std::size_t F = Chunker::kFrame;

// A run of frames of one constant magnitude (alternating sign, so the RMS is
// exactly the magnitude).
struct Stretch {
  std::int16_t rms;
  std::size_t frames;
};

std::vector<std::int16_t> signal(const std::vector<Stretch>& runs) {
  std::vector<std::int16_t> out;
  for (const auto& r : runs) {
    // A run has an even number of samples, so the sign keeps alternating where one run meets the
    // next.
    for (std::size_t i = 0; i < r.frames * F; ++i) {
      out.push_back(i % 2 ? static_cast<std::int16_t>(-r.rms) : r.rms);
    }
  }
  return out;
}

// Above three times the starting noise floor of 300, so it counts as voiced from the first frame
// on.
constexpr std::int16_t kVoice = 2000;

// What a chunk is, without its samples.
struct Cut {
  std::uint64_t start_ms;
  std::size_t frames;
  std::uint64_t voiced_ms;
  bool operator==(const Cut&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Cut& c) {
  return os << "{start " << c.start_ms << " ms, " << c.frames << " frames, voiced " << c.voiced_ms
            << " ms}";
}
std::vector<Cut> cuts(const std::vector<Chunk>& chunks) {
  std::vector<Cut> out;
  for (const auto& c : chunks) {
    // The division below truncates, so a chunk that is not made of whole frames has to be caught
    // here.
    EXPECT_EQ(c.samples.size() % F, 0u);
    out.push_back({c.start_ms, c.samples.size() / F, c.voiced_ms});
  }
  return out;
}

TEST(Chunker, NoiseFloorAndVoicing) {
  struct Case {
    const char* name;
    std::vector<Stretch> runs;
    float floor;
    bool last_voiced;
  };
  // The floor starts at 300 and moves toward an unvoiced frame's RMS, a tenth of the way down but
  // only 0.005 of the way up: 10 gives 300 - 29 = 271, 900 gives 300 + 3 = 303. A frame is voiced
  // only above both three times the floor and 150, and then leaves the floor alone.
  const Case cases[] = {
      {"loud frame keeps the floor", {{2000, 1}}, 300.0f, true},
      {"quiet frame lowers it", {{10, 1}}, 271.0f, false},
      {"exactly ratio times floor is unvoiced", {{900, 1}}, 303.0f, false},
      {"just above it is voiced", {{901, 1}}, 300.0f, true},
      {"digital silence stops at 20", {{0, 500}}, 20.0f, false},
      {"exactly min_rms is unvoiced", {{0, 100}, {150, 1}}, 20.65f, false},
      {"just above min_rms is voiced", {{0, 100}, {151, 1}}, 20.0f, true},
      {"RMS 100 is never voiced", {{0, 100}, {100, 200}}, 0.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chunker ch;
    ch.push(signal(c.runs));
    // A floor of 0 in the table means that the value is not checked.
    if (c.floor > 0.0f) {
      EXPECT_FLOAT_EQ(ch.noise_floor(), c.floor);
    }
    EXPECT_EQ(ch.silence_run_ms() == 0, c.last_voiced);
  }

  // Settled at 100, a frame of 200 is unvoiced and nudges the floor up.
  Chunker settled;
  settled.push(signal({{100, 300}}));
  EXPECT_NEAR(settled.noise_floor(), 100.0f, 1e-3f);
  settled.push(signal({{200, 1}}));
  EXPECT_NEAR(settled.noise_floor(), 100.5f, 1e-3f);
  EXPECT_GT(settled.silence_run_ms(), 0u);
}

struct StreamCase {
  const char* name;
  std::vector<Stretch> runs;
  std::vector<Cut> pushed;    // chunks returned by push
  std::vector<Cut> finished;  // chunks returned by finish
  // With 100 extra samples the last frame is filled up with 220 zeros; it adds to the chunk's
  // length but not to its voiced time, hence 401 frames and 8000 ms.
  std::size_t tail = 0;       // extra samples of kVoice after the runs
};

TEST(Chunker, CutsDropsAndLeadIn) {
  // A pause of 35 frames cuts at 350 + 18 = 368 and carries 17 over. A forced cut at 1400 frames
  // looks back 250: an unvoiced frame at index 1150 is used, one at 1149 is not. After a dropped
  // chunk, 19 + 300 = 319 frames precede the voice and 10 of them stay as lead-in, so the start is
  // 309 * 20 = 6180 ms.
  const StreamCase cases[] = {
      {"nothing", {}, {}, {}},
      {"only silence", {{0, 1000}}, {}, {}},
      {"pause cut keeps the larger half", {{kVoice, 350}, {0, 35}}, {{0, 368, 7000}}, {}},
      {"pause early in a chunk does not cut",
       {{kVoice, 100}, {0, 35}, {kVoice, 100}},
       {},
       {{0, 235, 4000}}},
      {"forced cuts every 28 s",
       {{kVoice, 3000}},
       {{0, 1400, 28000}, {28000, 1400, 28000}},
       {{56000, 200, 4000}}},
      {"forced cut before the latest unvoiced frame",
       {{kVoice, 1300}, {0, 1}, {kVoice, 200}},
       {{0, 1300, 26000}},
       {{26000, 201, 4000}}},
      {"unvoiced frame at the look-back's last frame is used",
       {{kVoice, 1150}, {0, 1}, {kVoice, 400}},
       {{0, 1150, 23000}},
       {{23000, 401, 8000}}},
      {"unvoiced frame beyond the look-back is not used",
       {{kVoice, 1149}, {0, 1}, {kVoice, 400}},
       {{0, 1400, 27980}},
       {{28000, 150, 3000}}},
      {"lead-in trimmed to 200 ms", {{0, 30}, {kVoice, 400}}, {}, {{400, 410, 8000}}},
      {"short lead-in kept whole", {{0, 5}, {kVoice, 400}}, {}, {{0, 405, 8000}}},
      {"19 voiced frames are dropped", {{kVoice, 19}}, {}, {}},
      {"20 voiced frames are kept", {{kVoice, 20}}, {}, {{0, 20, 400}}},
      {"dropped chunks keep later positions true",
       {{kVoice, 19}, {0, 300}, {kVoice, 400}},
       {},
       {{6180, 410, 8000}}},
      {"partial last frame is padded", {{kVoice, 400}}, {}, {{0, 401, 8000}}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = signal(c.runs);
    input.insert(input.end(), c.tail, kVoice);
    Chunker ch;
    EXPECT_EQ(cuts(ch.push(input)), c.pushed);
    auto last = ch.finish();
    EXPECT_EQ(cuts(last), c.finished);
    EXPECT_EQ(ch.buffered_samples(), 0u);
    if (c.tail > 0 && !last.empty()) {
      const auto& s = last.back().samples;
      EXPECT_EQ(s[s.size() - F + c.tail - 1], kVoice);
      EXPECT_EQ(
          std::vector<std::int16_t>(s.end() - static_cast<std::ptrdiff_t>(F - c.tail), s.end()),
          std::vector<std::int16_t>(F - c.tail, 0));
    }
  }
}

TEST(Chunker, StateAfterAPauseCut) {
  Chunker ch;
  auto chunks = ch.push(signal({{kVoice, 350}, {0, 34}}));
  EXPECT_TRUE(chunks.empty());
  chunks = ch.push(signal({{0, 1}}));  // the 35th unvoiced frame: 700 ms
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].samples.size(), 368 * F);
  // The 17 frames kept from the pause are the next chunk's lead-in and still count as a silence
  // run of 340 ms.
  EXPECT_EQ(ch.classified_frames(), 17u);
  EXPECT_EQ(ch.silence_run_ms(), 340u);
  EXPECT_EQ(ch.chunk_start_ms(), 368u * 20);
  // The chunker goes on after finish.
  EXPECT_TRUE(ch.finish().empty());
  EXPECT_EQ(cuts(ch.push(signal({{kVoice, 30}}))), std::vector<Cut>{});
  // finish dropped the 17 leftover frames but the clock kept them, so the new voice starts at (368
  // + 17) * 20 = 7700 ms.
  EXPECT_EQ(cuts(ch.finish()), (std::vector<Cut>{{7700, 30, 600}}));
}

TEST(Chunker, PushAtBridgesOrFlushesGaps) {
  struct Case {
    std::uint64_t gap_ms;
    std::size_t buffered;  // samples after the second block
    std::uint64_t chunk_start_ms;
    std::vector<Cut> flushed;
  };
  // A gap of up to 200 ms is ignored. Up to 700 ms it is filled in full: 201 ms adds 201 * 16 =
  // 3216 samples to the 32000. From 701 ms the buffered second is flushed and the next chunk
  // starts at 1000 + 701.
  const Case cases[] = {
      {0, 32000, 0, {}},
      {150, 32000, 0, {}},
      {200, 32000, 0, {}},
      {201, 35216, 0, {}},
      {500, 40000, 0, {}},
      {700, 43200, 0, {}},
      {701, 16000, 1701, {{0, 50, 1000}}},
      {5000, 16000, 6000, {{0, 50, 1000}}},
  };
  const auto second = signal({{kVoice, 50}});  // 1 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap_ms);
    Chunker ch;
    EXPECT_TRUE(ch.push_at(1000, signal({{kVoice, 50}})).empty());
    EXPECT_EQ(cuts(ch.push_at(1000 + c.gap_ms + 1000, second)), c.flushed);
    EXPECT_EQ(ch.buffered_samples(), c.buffered);
    EXPECT_EQ(ch.chunk_start_ms(), c.chunk_start_ms);
  }
  // A block reaching back before the track's start begins at 0.
  Chunker early;
  early.push_at(10, signal({{kVoice, 50}}));
  EXPECT_EQ(early.buffered_samples(), 16000u);
}

// Contiguous blocks through push_at (as track chunking reads them) give the
// same chunks as pushing the whole track at once.
TEST(Chunker, ContiguousPushAtEqualsPush) {
  std::vector<Stretch> runs;
  for (std::size_t i = 0; i < 60; ++i) {
    runs.push_back({static_cast<std::int16_t>(1500 + 100 * (i % 7)), 40 + (i * 37) % 300});
    // Pauses run from 5 to 64 frames, so some reach the 35 that allow a cut and others do not.
    runs.push_back({static_cast<std::int16_t>((i * 13) % 40), 5 + (i * 11) % 60});
  }
  const auto track = signal(runs);
  Chunker whole;
  auto expected = whole.push(track);
  auto last = whole.finish();
  expected.insert(expected.end(), last.begin(), last.end());
  ASSERT_GT(expected.size(), 3u);

  // Each size is a multiple of 16 samples, so pos / 16 is a whole number of milliseconds; 48112 is
  // no multiple of a frame and splits frames between calls.
  for (std::size_t block : {160000u, 16000u * 3 + 16u * 7, 320u}) {
    SCOPED_TRACE(block);
    Chunker ch;
    std::vector<Chunk> got;
    for (std::size_t pos = 0; pos < track.size();) {
      const std::size_t n = std::min(block, track.size() - pos);
      // pos moves on first because push_at takes the time at which the block ends.
      pos += n;
      auto out = ch.push_at(pos / 16, std::span<const std::int16_t>(track).subspan(pos - n, n));
      got.insert(got.end(), out.begin(), out.end());
    }
    auto fin = ch.finish();
    got.insert(got.end(), fin.begin(), fin.end());
    ASSERT_EQ(cuts(got), cuts(expected));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].samples, expected[i].samples);
  }
}

}  // namespace
}  // namespace dazo
