/*
 * Checks how audio tracks are reduced to kPeakCount loudness values from 0 to 1, and how the
 * result is cached as peaks.json in the given folder. The tests write tracks into a TempDir, call
 * peaks with the folder, tracks and duration, and compare the values with maxima known in advance
 * or taken from decode_file. Because a matching peaks.json is returned instead of a new result, a
 * test that wants fresh values needs a new folder or must remove that file first.
 */
#include "app/peaks/peaks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <limits>

#include "audio/pcm.h"
#include "tests/audio/fixtures.h"

namespace dazo {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::filesystem::path write_track(const TempDir& dir, const std::string& name,
                                  const Samples& samples) {
  const auto path = dir / name;
  write_bytes(path, wav_bytes(samples));
  return path;
}

// Widened to int before abs, so -32768 becomes 32768 and gives exactly 1.0, while 32767 stays just
// below.
float value_of(std::int16_t s) { return static_cast<float>(std::abs(int(s))) / 32768.0f; }

// Bucket size follows the duration: ceil(max(duration × 16, 1) / 1600).
TEST(Peaks, BucketsFollowTheDuration) {
  struct Case {
    std::uint64_t duration_ms;
    std::size_t group;  // samples per bucket
  };
  // 1001 ms is 16016 samples, and 16016 / 1600 = 10.01 rounds up to 11. For 0 ms the sample count
  // is raised to 1, which still gives one sample per bucket.
  const Case cases[] = {{60000, 600}, {1001, 11}, {0, 1}, {100, 1}, {1000, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration_ms);
    TempDir dir;
    // A single loud sample at the last index of bucket 1 and one at the first
    // of bucket 2 tell the bucket size exactly.
    Samples s(4 * c.group + 10, 0);
    // With 600 samples per bucket the marks sit at 1199 and 1200. Buckets of 601 would put both
    // into bucket 1, and buckets of 599 would move the first mark into bucket 2.
    s[2 * c.group - 1] = 1000;
    s[2 * c.group] = -2000;
    auto r = peaks(dir.path(), {write_track(dir, "me.wav", s)}, c.duration_ms);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->peaks.size(), kPeakCount);
    EXPECT_EQ(r->duration_ms, c.duration_ms);
    EXPECT_EQ(r->peaks[0], 0.0f);
    EXPECT_EQ(r->peaks[1], value_of(1000));
    EXPECT_EQ(r->peaks[2], value_of(-2000));
    EXPECT_EQ(r->peaks[3], 0.0f);
  }

  // Durations read from a meeting record can be anything: a huge one puts a
  // short track wholly into the first bucket.
  const std::uint64_t huge[] = {std::numeric_limits<std::uint64_t>::max(),
                                (std::uint64_t{1} << 60) - 1, (std::uint64_t{1} << 60) - 100};
  // The first duration overflows 64 bits when multiplied by 16. The second gives 2^64 - 16, which
  // fits until 1599 is added to round up; wrapped, that sum is 1583 and the bucket size would be
  // 0. The third reaches exactly 2^64 - 1 after the addition and just fits.
  for (const std::uint64_t d : huge) {
    SCOPED_TRACE(d);
    TempDir dir;
    auto r = peaks(dir.path(), {write_track(dir, "me.wav", Samples{5, -300, 20})}, d);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->duration_ms, d);
    EXPECT_EQ(r->peaks[0], value_of(-300));
    EXPECT_EQ(r->peaks[1], 0.0f);
  }
}

TEST(Peaks, OverflowFallsIntoTheLastBucketAndTracksMerge) {
  TempDir dir;
  Samples ramp(16000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i + 1);
  auto r = peaks(dir.path(), {write_track(dir, "ramp.wav", ramp)}, 0);
  ASSERT_TRUE(r.ok());
  // Duration 0 means one sample per bucket, so bucket k holds the value k + 1. The last bucket
  // takes samples 1599 to 15999, whose peak is 16000.
  for (std::size_t k = 0; k < 1599; ++k) ASSERT_EQ(r->peaks[k], value_of(std::int16_t(k + 1)));
  EXPECT_EQ(r->peaks[1599], value_of(16000));

  // Two tracks, one loud in each half; the shorter one leaves the rest alone.
  TempDir two;
  Samples first(16000, 0), second(32000, 0);
  // The loud samples are negative, so a maximum taken without the absolute value would give 100.
  for (std::size_t i = 0; i < 16000; ++i) first[i] = std::int16_t(i % 2 ? -32768 : 100);
  for (std::size_t i = 16000; i < 32000; ++i) second[i] = 16384;
  auto merged =
      peaks(two.path(), {write_track(two, "me.wav", first), write_track(two, "others.wav", second)},
            2000);
  ASSERT_TRUE(merged.ok());
  // 2000 ms gives 20 samples per bucket, so the change at sample 16000 falls on the edge of bucket
  // 800.
  for (std::size_t k = 0; k < 800; ++k) ASSERT_EQ(merged->peaks[k], 1.0f) << k;
  for (std::size_t k = 800; k < 1600; ++k) ASSERT_EQ(merged->peaks[k], 0.5f) << k;
}

TEST(Peaks, OtherFormsAreDecoded) {
  TempDir dir;
  const auto call = dir / "call.wav";
  // 44.1 kHz stereo differs from the 16 kHz mono form, so the track has to be converted; -D turns
  // off dithering.
  ASSERT_TRUE(testing::run("sox -D -n -r 44100 -b 16 -c 2 " + call.string() +
                           " synth 1 square 100 vol 0.5"));
  const auto mp3 = dir / "import.mp3";
  ASSERT_TRUE(testing::ffmpeg("-i " + call.string() + " -c:a libmp3lame " + mp3.string()));
  for (const auto& track : {call, mp3}) {
    SCOPED_TRACE(track.filename().string());
    // Both tracks share a folder and a duration, so the first one's cache would otherwise answer
    // for the second.
    std::filesystem::remove(dir / "peaks.json");
    auto decoded = decode_file(track);
    ASSERT_TRUE(decoded.ok());
    auto r = peaks(dir.path(), {track}, 1000);
    ASSERT_TRUE(r.ok()) << r.error();
    // bucket k covers decoded samples 10k .. 10k + 9
    for (std::size_t k = 0; k < 1600; ++k) {
      float expected = 0;
      for (std::size_t i = 10 * k; i < std::min<std::size_t>(10 * k + 10, decoded->size()); ++i) {
        expected = std::max(expected, value_of((*decoded)[i]));
      }
      // Decoded audio may run past 16000 samples, as MP3 encoding can pad it; the last bucket
      // takes that tail too.
      if (k == 1599) {
        for (std::size_t i = 16000; i < decoded->size(); ++i) {
          expected = std::max(expected, value_of((*decoded)[i]));
        }
      }
      ASSERT_EQ(r->peaks[k], expected) << k;
    }
    // Guards against comparing silence with silence: the square wave has an amplitude near 0.5,
    // and the margin allows for lossy coding.
    EXPECT_GT(r->peaks[800], 0.4f);
  }
}

// The track would give 0.25 and the stored values are 0.75, so the result shows which source was
// used. A matching cache wins although it disagrees with the audio: the track's content is not
// compared.
TEST(Peaks, CacheIsKeyedByDurationAndLength) {
  const Samples loud(16000, 8192);  // 0.25 everywhere
  std::vector<float> stored(kPeakCount, 0.75f);
  const std::string good = peaks_json({1000, stored});
  struct Case {
    const char* name;
    std::function<std::string()> cache;
    bool reused;
  };
  auto with_count = [&](std::size_t n) { return peaks_json({1000, std::vector<float>(n, 0.75f)}); };
  // The broken forms are cut from the good text: substr(1) drops the opening brace, and substr(19)
  // drops everything through the number 1000, so that 1000.0 can replace it.
  const Case cases[] = {
      {"matching cache", [&] { return good; }, true},
      {"other keys are ignored",
       [&] { return "{\"v\":2," + good.substr(1, good.size() - 2) + ",\"x\":[]}"; }, true},
      {"1599 values", [&] { return with_count(1599); }, false},
      {"1601 values", [&] { return with_count(1601); }, false},
      {"duration 1 ms longer",
       [&] {
         return peaks_json({1001, stored});
       },
       false},
      {"duration 1 ms shorter",
       [&] {
         return peaks_json({999, stored});
       },
       false},
      {"not JSON", [] { return std::string("{\"duration_ms\":1000,"); }, false},
      {"trailing characters", [&] { return good + "x"; }, false},
      {"repeated key", [&] { return "{\"duration_ms\":1000," + good.substr(1); }, false},
      {"missing peaks", [] { return std::string("{\"duration_ms\":1000}"); }, false},
      {"duration as float", [&] { return "{\"duration_ms\":1000.0" + good.substr(19); }, false},
      {"empty file", [] { return std::string(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto track = write_track(dir, "me.wav", loud);
    write_bytes(dir / "peaks.json", c.cache());
    auto r = peaks(dir.path(), {track}, 1000);
    ASSERT_TRUE(r.ok()) << r.error();
    const float expected = c.reused ? 0.75f : 0.25f;
    for (float v : r->peaks) ASSERT_EQ(v, expected);
    ASSERT_EQ(r->peaks.size(), kPeakCount);
    const auto after = parse_peaks(read_bytes(dir / "peaks.json"));
    // A rejected cache must also be replaced on disk by the fresh result.
    if (!c.reused) {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->duration_ms, 1000u);
      EXPECT_EQ(after->peaks, r->peaks);
    }
  }
}

TEST(Peaks, WrittenFormAndFailures) {
  TempDir dir;
  // No tracks: 1600 zeros, written.
  auto none = peaks(dir.path(), {}, 5000);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->peaks, std::vector<float>(kPeakCount, 0.0f));
  const auto text = read_bytes(dir / "peaks.json");
  // rfind with position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("{\"duration_ms\":5000,\"peaks\":[0.0,0.0,", 0), 0u) << text.substr(0, 60);

  // Shortest forms that read back as the same float.
  Peaks p{7, {1.0f, 32767.0f / 32768.0f, 0.5f, 1.0f / 32768.0f}};
  // 32767 / 32768 is 0.99996948..., and seven digits are enough to read the same float back.
  EXPECT_EQ(peaks_json(p).rfind("{\"duration_ms\":7,\"peaks\":[1.0,0.9999695,0.5,", 0), 0u);
  // Four values parse here, so parse_peaks itself does not insist on kPeakCount; the 1599 and 1601
  // cases above show that peaks does.
  auto back = parse_peaks(peaks_json(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->peaks, p.peaks);

  // A FIFO in the cache's place is neither read nor written, which would block.
  TempDir fifo;
  ASSERT_EQ(::mkfifo((fifo / "peaks.json").c_str(), 0600), 0);
  auto beside_fifo = peaks(fifo.path(), {write_track(fifo, "me.wav", Samples(100, 3276))}, 10);
  ASSERT_TRUE(beside_fifo.ok()) << beside_fifo.error();
  EXPECT_EQ(beside_fifo->peaks[0], value_of(3276));

  // Links planted at the cache's name are replaced, never written through.
  TempDir linked;
  write_bytes(linked / "victim", "victim");
  std::filesystem::create_symlink(linked / "victim", linked / "peaks.json");
  ASSERT_TRUE(peaks(linked.path(), {}, 10).ok());
  // The first call left a file at this name, and create_hard_link fails if the name exists.
  std::filesystem::remove(linked / "peaks.json");
  std::filesystem::create_hard_link(linked / "victim", linked / "peaks.json");
  ASSERT_TRUE(peaks(linked.path(), {}, 10).ok());
  // Checked after both calls, so it covers the symbolic and the hard link.
  EXPECT_EQ(read_bytes(linked / "victim"), "victim");
  EXPECT_TRUE(parse_peaks(read_bytes(linked / "peaks.json")).has_value());

  // A folder that cannot be written still gets its values.
  auto unwritable = peaks(dir / "gone", {write_track(dir, "me.wav", Samples(100, 3276))}, 10);
  ASSERT_TRUE(unwritable.ok()) << unwritable.error();
  EXPECT_EQ(unwritable->peaks[0], value_of(3276));
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));

  // A track that is neither the WAV form nor decodable: its ImportError text,
  // and nothing written.
  TempDir bad;
  write_bytes(bad / "notes.wav", "not audio at all");
  // A valid file with video alone, which must be told apart from one that cannot be decoded.
  ASSERT_TRUE(testing::ffmpeg("-f lavfi -i testsrc=size=32x32:rate=5:duration=1 -c:v mpeg4 " +
                              (bad / "video.mp4").string()));
  struct Case {
    const char* file;
    std::string text;
  };
  const Case cases[] = {
      {"notes.wav", "формат не поддерживается — подойдут mp3, m4a, wav, aiff, flac, ogg"},
      {"video.mp4", "в файле нет звуковой дорожки"},
      {"missing.wav", "файл не открывается: No such file or directory"},
  };
  for (const auto& c : cases) {
    // A good track comes first, so one failing track rejects the whole call rather than giving
    // partial peaks. The folder can be shared by the cases because none of them leaves a cache
    // behind.
    auto r = peaks(bad.path(), {write_track(bad, "me.wav", Samples(10, 1)), bad / c.file}, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_FALSE(std::filesystem::exists(bad / "peaks.json"));
  }
}

}  // namespace
}  // namespace dazo
