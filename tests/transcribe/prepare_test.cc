// Track preparation and chunking on generated files.
#include "app/transcribe/prepare.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/audio/fixtures.h"
#include "tests/support/temp_dir.h"

namespace dazo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Checks how a track is made readable for transcription and how it is cut into chunks. The
// preparation tests create real files in a temporary folder, call prepare_audio() and look at both
// the returned reader and what is left on disk: a copy is expected only where decoding was needed
// and succeeded. The chunking tests use an in-memory source instead, so they can see which ranges
// are read and make a chosen read fail. write_track() returns void because the ASSERT macros need
// it; a failure there leaves the helper, not the calling test.
void write_track(const fs::path& p, const Samples& samples) {
  auto w = WavWriter::create(p);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(samples));
  ASSERT_TRUE(w->finalize());
}

// Only the last extension goes, so "a.b.mp3" keeps "a.b". The leading dot of ".hidden" starts a
// name, not an extension, and the suffix is appended.
TEST(TempWavPath, ExtensionReplacedOrAppended) {
  EXPECT_EQ(temp_wav_path("/m/audio/interview.m4a"), "/m/audio/interview.transcribe.wav");
  EXPECT_EQ(temp_wav_path("/m/audio/call.wav"), "/m/audio/call.transcribe.wav");
  EXPECT_EQ(temp_wav_path("/m/audio/voice"), "/m/audio/voice.transcribe.wav");
  EXPECT_EQ(temp_wav_path("/m/audio/.hidden"), "/m/audio/.hidden.transcribe.wav");
  EXPECT_EQ(temp_wav_path("/m/audio/a.b.mp3"), "/m/audio/a.b.transcribe.wav");
}

TEST(PrepareAudio, TrackInTheFormIsReadWhereItLies) {
  TempDir dir;
  write_track(dir / "me.wav", Samples(16000, 100));
  auto p = prepare_audio(dir / "me.wav");
  ASSERT_TRUE(p) << p.error();
  // No temp means there is no copy for the caller to delete; the reader is on the user's own file.
  EXPECT_EQ(p->temp, std::nullopt);
  EXPECT_EQ(p->reader.path(), dir / "me.wav");
  EXPECT_EQ(p->reader.len(), 16000u);
  EXPECT_FALSE(fs::exists(dir / "me.transcribe.wav"));
}

TEST(PrepareAudio, OtherFilesAreDecodedIntoTheCopyBesideThem) {
  TempDir dir;
  ASSERT_TRUE(testing::run("sox -D -n -r 44100 -c 2 -b 16 " + (dir / "call.wav").string() +
                           " synth 1.5 sine 440"));
  // A copy left by an earlier run is overwritten; a link there is replaced,
  // never written through.
  testing::write_bytes(dir / "elsewhere", "keep");
  fs::create_symlink(dir / "elsewhere", dir / "call.transcribe.wav");
  auto p = prepare_audio(dir / "call.wav");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->temp, dir / "call.transcribe.wav");
  EXPECT_EQ(p->reader.path(), dir / "call.transcribe.wav");
  // 1.5 s at 16000 Hz is 24000 samples; resampling from 44100 Hz may miss that by up to 16
  // samples, 1 ms.
  EXPECT_NEAR(static_cast<double>(p->reader.len()), 24000.0, 16.0);
  EXPECT_FALSE(fs::is_symlink(dir / "call.transcribe.wav"));
  EXPECT_EQ(testing::read_bytes(dir / "elsewhere"), "keep");
  // Opened afresh to show that the header on disk already carries the full length, not just the
  // reader in hand.
  auto again = open_wav(dir / "call.transcribe.wav");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->len(), p->reader.len());
}

TEST(PrepareAudio, AFileWithNoSamplesGivesAHeaderOnlyCopy) {
  TempDir dir;
  ASSERT_TRUE(
      testing::run("sox -D -n -r 44100 -c 1 -b 16 " + (dir / "empty.wav").string() + " trim 0 0"));
  auto p = prepare_audio(dir / "empty.wav");
  ASSERT_TRUE(p) << p.error();
  // 44 bytes is the WAV header alone. An empty track is a success with no chunks, not an error.
  EXPECT_EQ(fs::file_size(*p->temp), 44u);
  EXPECT_EQ(p->reader.len(), 0u);
  auto chunks = chunk_source(p->reader, ChunkerConfig{});
  ASSERT_TRUE(chunks);
  EXPECT_TRUE(chunks->empty());
}

TEST(PrepareAudio, Failures) {
  TempDir dir;
  auto missing = prepare_audio(dir / "gone.m4a");
  ASSERT_FALSE(missing);
  // rfind with position 0 matches only at the start, so this tests the prefix.
  EXPECT_EQ(missing.error().rfind("файл не открывается: ", 0), 0u) << missing.error();
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  testing::write_bytes(dir / "text.mp3", std::string(4000, 'x'));
  auto garbage = prepare_audio(dir / "text.mp3");
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(fs::exists(dir / "text.transcribe.wav"));

  // The copy's name is taken by a folder: the copy's path and the system's text.
  ASSERT_TRUE(testing::run("sox -D -n -r 8000 -c 1 -b 16 " + (dir / "busy.wav").string() +
                           " synth 0.5 sine 300"));
  fs::create_directory(dir / "busy.transcribe.wav");
  auto blocked = prepare_audio(dir / "busy.wav");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind((dir / "busy.transcribe.wav").string() + ": ", 0), 0u)
      << blocked.error();
}

// A copy that cannot be written whole goes: a child process whose file size
// limit stops the write halfway.
TEST(PrepareAudio, AFailedWriteLeavesNoPartialCopy) {
  TempDir dir;
  ASSERT_TRUE(testing::run("sox -D -n -r 44100 -c 1 -b 16 " + (dir / "long.wav").string() +
                           " synth 10 sine 440"));
  // The size limit holds for the whole process and its hard part is lowered too, so it is set in a
  // child and the test runner keeps its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 64 KiB is well short of the 320000 bytes that 10 s of 16-bit mono need at 16000 Hz. With
    // SIGXFSZ ignored, the write past the limit fails with an error instead of killing the child.
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto p = prepare_audio(dir / "long.wav");
    // The verdict travels as the exit code. _exit skips destructors, so the child does not delete
    // the folder the parent still checks.
    const bool failed = !p && p.error().find("File too large") != std::string::npos;
    ::_exit(failed && !fs::exists(dir / "long.transcribe.wav") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir / "long.transcribe.wav"));
}

// A source that records the ranges it is asked for.
class CountingSource final : public AudioSource {
 public:
  explicit CountingSource(Samples samples) : samples_(std::move(samples)) {}
  std::uint64_t len() const override { return samples_.size(); }
  Result<Samples, std::string> read_range(std::uint64_t start, std::uint64_t count) const override {
    // Recorded before the failure check, so a failing read is listed as well.
    reads.emplace_back(start, count);
    if (fail_at && start >= *fail_at) return err(std::string("Input/output error"));
    // Must come before the iterators are formed: a start past the end would put them outside the
    // vector.
    if (start >= samples_.size()) return Samples{};
    auto end = std::min<std::uint64_t>(samples_.size(), start + count);
    return Samples(samples_.begin() + static_cast<std::ptrdiff_t>(start),
                   samples_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  std::optional<std::uint64_t> fail_at;

 private:
  Samples samples_;
};

// Seconds of a loud square wave, or of silence.
Samples tone(double seconds) {
  Samples s(static_cast<std::size_t>(seconds * 16000));
  // The sign flips every 20 samples, a period of 40, which is 400 Hz at 16000 samples per second.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i / 20) % 2 ? 6000 : -6000;
  return s;
}
Samples silence(double seconds) { return Samples(static_cast<std::size_t>(seconds * 16000), 0); }

TEST(ChunkSource, ReadsTenSecondBlocksAndKeepsPositions) {
  Samples track = silence(1);
  for (int i = 0; i < 3; ++i) {
    Samples t = tone(7), s = silence(1.5);
    track.insert(track.end(), t.begin(), t.end());
    track.insert(track.end(), s.begin(), s.end());
  }
  // The parts add up to 26.5 s; the cut to 25 s drops just the last silence, so the third tone
  // runs to the very end of the track.
  track.resize(25 * 16000, 0);
  CountingSource source(track);
  auto chunks = chunk_source(source, ChunkerConfig{});
  ASSERT_TRUE(chunks);
  // The last request is for a full block though only 80000 samples remain. The borders at 10 s and
  // 20 s fall inside the second and third tones, so those chunks must carry over from block to
  // block.
  EXPECT_EQ(source.reads, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                              {0, 160000}, {160000, 160000}, {320000, 160000}}));
  ASSERT_EQ(chunks->size(), 3u);
  // Each chunk begins within the lead-in before its tone.
  const std::uint64_t tones[] = {1000, 9500, 18000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_LE((*chunks)[i].start_ms, tones[i]) << i;
    EXPECT_GE((*chunks)[i].start_ms + 300, tones[i]) << i;
    EXPECT_GE((*chunks)[i].samples, 7u * 16000) << i;
  }

  CountingSource quiet(silence(30));
  auto none = chunk_source(quiet, ChunkerConfig{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  CountingSource broken(track);
  // The first block, with a whole tone in it, reads well; the error in the second still fails the
  // call, with no partial list.
  broken.fail_at = 160000;
  auto failed = chunk_source(broken, ChunkerConfig{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Input/output error");
}

}  // namespace
}  // namespace dazo
