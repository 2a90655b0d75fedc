/*
 * Checks that WAV files survive the trip from samples to disk and back, and that damaged or
 * foreign files are refused with a fixed text. Files come from WavWriter, from wav_bytes or from
 * hand-made chunks, are opened with open_wav and are compared by header fields, sample counts and
 * contents. The writer tests depend on order: appended samples become visible to a reader only
 * once finalize or the destructor has updated the header. The last test covers the loudness
 * measure and touches no files.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

#include "audio/pcm.h"
#include "tests/audio/fixtures.h"

namespace dazo {
namespace {

using testing::chunk;
using testing::fmt_chunk;
using testing::le32;
using testing::pcm16;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Reads a little-endian number, highest byte first. The cast to unsigned char stops bytes from
// 0x80 up being sign-extended into the upper bits. The caller must make sure that four bytes exist
// at the offset.
std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

Samples ramp(std::size_t n, int step = 7) {
  Samples s(n);
  // Starts at -32768 and wraps at 65536, so with step 7 sample 9362 is 32766 and sample 9363 is
  // -32763. The same arguments give the same samples, which lets tests rebuild the expected data
  // instead of keeping it.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>((i * step) % 65536 - 32768);
  return s;
}

TEST(WavWriter, HeaderFollowsTheSampleCount) {
  struct Case {
    std::size_t samples;
    std::size_t file_size;
    std::uint32_t data_size;
  };
  const Case cases[] = {{0, 44, 0}, {1, 46, 2}, {48000, 96044, 96000}};
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "t.wav";
    {
      auto w = WavWriter::create(path);
      ASSERT_TRUE(w.ok()) << w.error();
      // The 44-byte header must be on disk straight after create, before any sample is appended.
      ASSERT_EQ(read_bytes(path).size(), 44u);
      ASSERT_TRUE(w->append(ramp(c.samples)).ok());
      ASSERT_TRUE(w->finalize().ok());
      EXPECT_EQ(w->samples(), c.samples);
      // The writer is still open here, so finalize itself has to get every byte into the file;
      // closing can't be what does it.
      const auto bytes = read_bytes(path);
      ASSERT_EQ(bytes.size(), c.file_size);
      EXPECT_EQ(bytes.substr(0, 4), "RIFF");
      // The RIFF size counts everything after its own field, that is the file size minus 8: for
      // one sample 46 - 8 = 38 = 2 + 36.
      EXPECT_EQ(u32_at(bytes, 4), c.data_size + 36);
      EXPECT_EQ(u32_at(bytes, 40), c.data_size);
      EXPECT_EQ(bytes, wav_bytes(ramp(c.samples)));
      // finalize may be called again and changes nothing
      ASSERT_TRUE(w->finalize().ok());
      EXPECT_EQ(read_bytes(path), bytes);
    }
    auto r = open_wav(path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->len(), c.samples);
    EXPECT_EQ(r->data_offset(), 44u);
  }
}

TEST(WavWriter, UnfinalizedFileDeclaresNoDataAndDestructionFinalizes) {
  TempDir dir;
  auto path = dir / "t.wav";
  auto w = WavWriter::create(path);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->append(ramp(1000)).ok());
  // An empty block is a success and must not change the count, which is checked as 1000 below.
  ASSERT_TRUE(w->append({}).ok());
  auto early = open_wav(path);
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_EQ(early->len(), 0u);
  { WavWriter gone = std::move(*w); }
  // The writer was moved into a local whose scope has just ended, so its destructor wrote the
  // count. The moved-from writer is still alive and must not disturb the file.
  auto late = open_wav(path);
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->len(), 1000u);
  EXPECT_EQ(*late->read_range(0, 1000), ramp(1000));
}

TEST(WavWriter, CreateInMissingFolderFails) {
  TempDir dir;
  auto w = WavWriter::create(dir / "no" / "t.wav");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "No such file or directory");
}

// A write cut short by the file size limit leaves stray bytes after the
// counted samples; the next block and the header must still line up with
// the count, not with the end of the file.
TEST(WavWriter, PartlyFailedAppendDoesNotMisalignLaterSamples) {
  TempDir dir;
  auto path = dir / "t.wav";
  auto w = WavWriter::create(path);
  ASSERT_TRUE(w.ok());
  const Samples first = ramp(100, 3), lost = ramp(400, 5), later = ramp(50, 11);
  ASSERT_TRUE(w->append(first).ok());

  // Going over RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write fails with an error that append can return.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
  // back without privileges.
  rlimit small = old_limit;
  small.rlim_cur = 44 + 200 + 300;  // room for 150 of the 400 samples
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = w->append(lost);
  // Restored before the result is checked, because a failing ASSERT leaves the test at once and
  // would leave the limit on for the tests that follow.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed.ok());
  // The block counts as a whole or not at all: 150 of its samples reached the disk, yet the count
  // stays at 100.
  EXPECT_EQ(w->samples(), 100u);
  EXPECT_EQ(read_bytes(path).size(), 44u + 200 + 300);  // the stray part is on disk
  ASSERT_TRUE(w->finalize().ok());
  // These samples have to start at byte 44 + 200 = 244, over the stray bytes, and not at the old
  // end of the file, 544.
  ASSERT_TRUE(w->append(later).ok());
  ASSERT_TRUE(w->finalize().ok());

  auto r = open_wav(path);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->len(), 150u);
  Samples expected = first;
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(*r->read_range(0, 150), expected);
}

struct OpenCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> error;  // none: opens
  std::uint64_t data_offset = 0;
  std::uint64_t samples = 0;
};

TEST(OpenWav, WalksChunksAndRefusesOtherForms) {
  // The RIFF size is zero in every row, including those that open, so open_wav must not rely on
  // it.
  const std::string riff = "RIFF" + le32(0) + "WAVE";
  const std::string fmt = fmt_chunk(1, 1, 16000, 16);
  const std::string data4 = chunk("data", pcm16({1, -2, 3, -4}));
  // Offsets are sums of whole chunks: the canonical file has 12 + 24 + 8 = 44, the odd LIST row 12
  // + 16 + 24 + 12 + 8 = 72. A size past the end of the file is fatal for a chunk that must be
  // skipped, but for data it is cut to what is there: 1000 declared bytes with 6 present give 3
  // samples, and 5 bytes give 2.
  const OpenCase cases[] = {
      {"empty file", "", "не WAV"},
      {"eleven bytes", riff.substr(0, 11), "не WAV"},
      {"not RIFF", "RIFX" + le32(0) + "WAVE" + fmt + data4, "не WAV"},
      {"not WAVE", "RIFF" + le32(0) + "AVI " + fmt + data4, "не WAV"},
      {"header only", riff, "нет блока data"},
      {"ends after fmt", riff + fmt, "нет блока data"},
      {"incomplete chunk header", riff + fmt + "dat", "нет блока data"},
      {"chunk running past the end", riff + fmt + "junk" + le32(1000) + data4, "нет блока data"},
      {"short fmt", riff + "fmt " + le32(16) + std::string(10, '\1'), "короткий fmt"},
      {"44.1 kHz", riff + fmt_chunk(1, 1, 44100, 16) + data4, "нужен WAV 16 кГц, моно, 16 бит"},
      {"stereo", riff + fmt_chunk(1, 2, 16000, 16) + data4, "нужен WAV 16 кГц, моно, 16 бит"},
      {"8 bit", riff + fmt_chunk(1, 1, 16000, 8) + data4, "нужен WAV 16 кГц, моно, 16 бит"},
      {"float", riff + fmt_chunk(3, 1, 16000, 32) + data4, "нужен WAV 16 кГц, моно, 16 бит"},
      {"extensible", riff + fmt_chunk(0xFFFE, 1, 16000, 16, 40) + data4,
       "нужен WAV 16 кГц, моно, 16 бит"},
      // The 16 fields are read whatever the declared size: here "da" of the
      // next chunk lands in the bits field.
      {"fmt declared 14 bytes", riff + fmt_chunk(1, 1, 16000, 16, 14) + data4,
       "нужен WAV 16 кГц, моно, 16 бит"},
      {"data before fmt", riff + data4 + fmt, "data раньше fmt"},
      {"canonical", riff + fmt + data4, std::nullopt, 44, 4},
      {"fmt of 18 bytes", riff + fmt_chunk(1, 1, 16000, 16, 18) + data4, std::nullopt, 46, 4},
      {"odd LIST before fmt, fact between",
       riff + chunk("LIST", "INFOabc") + fmt + chunk("fact", le32(4)) + data4, std::nullopt,
       12 + 16 + 24 + 12 + 8, 4},
      {"odd chunk before data", riff + fmt + chunk("junk", std::string(3, 'x')) + data4,
       std::nullopt, 12 + 24 + 12 + 8, 4},
      {"declared size beyond the file", riff + fmt + "data" + le32(1000) + pcm16({1, 2, 3}),
       std::nullopt, 44, 3},
      {"odd number of data bytes", riff + fmt + "data" + le32(5) + pcm16({1, 2}) + "x",
       std::nullopt, 44, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_bytes(dir / "t.wav", c.bytes);
    auto r = open_wav(dir / "t.wav");
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->data_offset(), c.data_offset);
      EXPECT_EQ(r->samples(), c.samples);
    }
  }
}

TEST(OpenWav, MissingFileGivesThePlatformTextAndAFifoDoesNotHang) {
  TempDir dir;
  auto r = open_wav(dir / "none.wav");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
  // A plain blocking open of a FIFO for reading waits until someone opens it for writing. Nobody
  // does here, so such an open would hang the whole test run.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  auto pipe = open_wav(dir / "pipe.wav");
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error(), "не WAV");
}

TEST(WavReader, ReadRange) {
  TempDir dir;
  const Samples all = ramp(1000);
  write_bytes(dir / "t.wav", wav_bytes(all));
  auto opened = open_wav(dir / "t.wav");
  ASSERT_TRUE(opened.ok());
  // Read through the AudioSource interface, so the checks below go through the virtual call that
  // other users of a source make.
  std::shared_ptr<const AudioSource> source = std::make_shared<WavReader>(*opened);
  struct Case {
    std::uint64_t start, count;
    std::size_t expect_from, expect_len;
  };
  // A range is clipped to the file: 100 samples from 990 give the last 10. A start at or past the
  // end is an empty success, not an error.
  const Case cases[] = {{0, 1000, 0, 1000}, {10, 5, 10, 5}, {990, 100, 990, 10}, {1000, 5, 0, 0},
                        {5000, 1, 0, 0},    {0, 0, 0, 0},   {999, 1, 999, 1}};
  for (const auto& c : cases) {
    auto r = source->read_range(c.start, c.count);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Samples(all.begin() + static_cast<std::ptrdiff_t>(c.expect_from),
                          all.begin() + static_cast<std::ptrdiff_t>(c.expect_from + c.expect_len)))
        << c.start << "+" << c.count;
  }
  EXPECT_FALSE(source->is_empty());

  // Readers share nothing but the path: several threads at once are fine.
  std::vector<std::thread> threads;
  // Counted from four threads at once, hence atomic. 4 threads with 50 reads each make the 200
  // expected below.
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = source->read_range(100, 200);
        if (r.ok() && *r == Samples(all.begin() + 100, all.begin() + 300)) ++good;
      }
    });
  }
  // The threads use local variables by reference and read the file that is rewritten next, so they
  // must end first.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);

  // A file that shrank under the reader gives a short read, not garbage.
  write_bytes(dir / "t.wav", wav_bytes(ramp(10)));
  // The reader still holds the length 1000 from opening, so the range isn't clipped to the 10
  // samples now on disk.
  EXPECT_FALSE(source->read_range(0, 1000).ok());
  std::filesystem::remove(dir / "t.wav");
  auto gone = source->read_range(0, 1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "No such file or directory");
}

TEST(WavBytes, HeaderAndSamples) {
  const auto empty = wav_bytes({});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(u32_at(empty, 40), 0u);
  EXPECT_EQ(empty.substr(0, 16), std::string("RIFF") + le32(36) + "WAVEfmt ");
  const std::string expected_fmt = fmt_chunk(1, 1, 16000, 16);
  // The fixture builds the same 24 bytes independently of wav_bytes, so a wrong rate, byte rate or
  // block size shows up here.
  EXPECT_EQ(empty.substr(12, 24), expected_fmt);
  EXPECT_EQ(empty.substr(36, 4), "data");

  const auto two = wav_bytes(Samples{1, -1});
  ASSERT_EQ(two.size(), 48u);
  EXPECT_EQ(u32_at(two, 4), 40u);
  EXPECT_EQ(u32_at(two, 40), 4u);
  EXPECT_EQ(two.substr(44), pcm16({1, -1}));
}

TEST(LevelDbfs, Table) {
  struct Case {
    const char* name;
    Samples samples;
    float expected;
  };
  // The floor is -90: {1, 0, 0, 0} has a root mean square of 0.5, about -96 dB, and is raised to
  // it. Half scale comes to about -6.02 dB.
  const Case cases[] = {
      {"empty", {}, -90.0f},
      {"zeros", Samples(100, 0), -90.0f},
      {"rms below one", {1, 0, 0, 0}, -90.0f},
      {"full scale", {32767, -32767, 32767, -32767}, 0.0f},
      {"half scale", Samples(10, 16384), static_cast<float>(20.0 * std::log10(16384.0 / 32767.0))},
  };
  for (const auto& c : cases) EXPECT_EQ(level_dbfs(c.samples), c.expected) << c.name;
  // The scale is relative to 32767, so -32768 lies just above zero, at about 0.00027 dB, and is
  // not clamped.
  const float lowest = level_dbfs(Samples(8, -32768));
  EXPECT_GT(lowest, 0.0f);
  EXPECT_LT(lowest, 0.001f);
}

}  // namespace
}  // namespace dazo
