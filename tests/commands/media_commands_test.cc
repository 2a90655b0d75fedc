/*
 * Checks the playback and add_audio commands on real files in a temporary store, with tones
 * generated by sox. The playback tests put tracks into a meeting's record and files on disk
 * separately, then see which tracks are offered, which duration is given and when the peaks cache
 * answers in place of the audio. The import tests check the title, the stored copy and the counted
 * duration, and that a refused or failed import leaves no meeting. A table in between covers the
 * title derived from a path.
 */
#include "app/commands/media_commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/peaks/peaks.h"
#include "core/files.h"
#include "test_state.h"

namespace dazo {
namespace {

namespace fs = std::filesystem;
using testing::parse_ok;
using testing::TestState;

// A test tone made by sox, without dither so that it is the same every run.
void make_tone(const fs::path& out, const std::string& length, const std::string& rate = "16000") {
  fs::create_directories(out.parent_path());
  // sox picks the format from the extension: write a .wav, then rename.
  const fs::path made = out.native() + ".made.wav";
  // The length is in seconds, or in samples with an "s" at the end. The single quotes carry spaces
  // and "?" through the shell, so a path given here must not hold a single quote itself.
  std::string cmd = "sox -D -r " + rate + " -c 1 -n -b 16 '" + made.native() + "' synth " + length +
                    " sine 440 vol 0.5";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fs::rename(made, out);
}

std::string id_arg(const std::string& id) { return "{\"id\": " + json::quote(id) + "}"; }
std::string path_arg(const fs::path& p) { return "{\"path\": " + json::quote(p.native()) + "}"; }

class Playback : public ::testing::Test {
 protected:
  // Writes the tracks into the meeting's record only. No audio file is made, so each test decides
  // what is on disk. The returned Meeting was made before this update: use it for its id.
  Meeting with_tracks(std::vector<AudioTrack> tracks) {
    auto m = t.make_meeting();
    EXPECT_TRUE(t.store().set_recording(m.id, false, std::move(tracks)));
    return m;
  }
  fs::path audio(const Meeting& m, const std::string& file) {
    return t.store().root() / m.id / "audio" / file;
  }
  TestState t;
};

TEST_F(Playback, TracksThatAreNotOnDisk) {
  const struct {
    const char* name;
    std::vector<AudioTrack> tracks;
  } cases[] = {
      {"no tracks", {}},
      {"all missing", {{"me.wav", Speaker::me(), 1000}, {"others.wav", Speaker::others(), 900}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = with_tracks(c.tracks);
    EXPECT_EQ(t.call("playback", id_arg(m.id)).error(), kNoAudioOnDisk);
  }
  auto folder = with_tracks({{"me.wav", Speaker::me(), 1000}});
  fs::create_directories(audio(folder, "me.wav"));  // a folder is no track
  EXPECT_EQ(t.call("playback", id_arg(folder.id)).error(), kNoAudioOnDisk);

  // Nor is a link, even to a playable track.
  auto linked = with_tracks({{"me.wav", Speaker::me(), 100}, {"others.wav", Speaker::me(), 100}});
  make_tone(t.root / "elsewhere.wav", "0.1");
  fs::create_symlink(t.root / "elsewhere.wav", audio(linked, "me.wav"));
  fs::create_symlink("/etc/passwd", audio(linked, "others.wav"));
  EXPECT_EQ(t.call("playback", id_arg(linked.id)).error(), kNoAudioOnDisk);

  // Nor is a regular file reached through a link at the meeting's "audio"
  // folder, or at the meeting's folder itself.
  const fs::path elsewhere = t.root / "elsewhere";
  make_tone(elsewhere / "audio" / "me.wav", "0.1");
  auto audio_link = with_tracks({{"me.wav", Speaker::me(), 100}});
  // The link needs a free name, so whatever stands at "audio" goes first. remove_all does nothing
  // if the folder is absent.
  fs::remove_all(t.store().root() / audio_link.id / "audio");
  fs::create_directory_symlink(elsewhere / "audio", t.store().root() / audio_link.id / "audio");
  EXPECT_EQ(t.call("playback", id_arg(audio_link.id)).error(), kNoAudioOnDisk);

  auto folder_link = with_tracks({{"me.wav", Speaker::me(), 100}});
  const fs::path real = t.store().root() / folder_link.id;
  // With the record copied, the meeting can still be found through the link, so the expected
  // refusal is about the audio and not about an unknown meeting.
  fs::copy(real / "meeting.json", elsewhere / "meeting.json");
  fs::remove_all(real);
  fs::create_directory_symlink(elsewhere, real);
  EXPECT_EQ(t.call("playback", id_arg(folder_link.id)).error(), kNoAudioOnDisk);
  // The refused call must not write its cache through the link into the outside folder either.
  EXPECT_FALSE(fs::exists(elsewhere / "peaks.json"));
}

TEST_F(Playback, KeepsPresentTracksAndTheLongestDuration) {
  auto m = with_tracks({{"me.wav", Speaker::me(), 1000}, {"others.wav", Speaker::others(), 2500}});
  make_tone(audio(m, "me.wav"), "1");
  auto reply = parse_ok(t.call("playback", id_arg(m.id)));
  const auto& tracks = reply.find("tracks")->items;
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].find("path")->string, audio(m, "me.wav").native());
  EXPECT_EQ(tracks[0].find("speaker")->find("kind")->string, "me");
  // The duration is the longest one in the record, 2500 ms of others.wav, although that file is
  // missing and the track on disk lasts 1 s.
  EXPECT_EQ(reply.find("duration_ms")->unsigned_number, 2500u);
  EXPECT_EQ(reply.find("peaks")->items.size(), 1600u);
  EXPECT_TRUE(fs::exists(t.store().root() / m.id / "peaks.json"));
}

TEST_F(Playback, RefusalsBeforeAnyAudioIsRead) {
  // One bad name refuses the whole call, though me.wav next to it is playable; it is not skipped
  // like a missing track. The text names the bad file where a meeting id would stand.
  auto bad = with_tracks({{"../x.wav", Speaker::me(), 10}, {"me.wav", Speaker::me(), 10}});
  make_tone(audio(bad, "me.wav"), "0.1");
  EXPECT_EQ(t.call("playback", id_arg(bad.id)).error(), "встреча «../x.wav» не найдена");

  auto rec = with_tracks({{"me.wav", Speaker::me(), 10}});
  make_tone(audio(rec, "me.wav"), "0.1");
  // The track is on disk and playable here, so the refusal can only come from the running
  // recording.
  t.start_recording(rec.id);
  EXPECT_EQ(t.call("playback", id_arg(rec.id)).error(), kStillRecording);
}

TEST_F(Playback, TheCacheIsUsedWhileTheDurationMatches) {
  auto m = with_tracks({{"me.wav", Speaker::me(), 1000}});
  make_tone(audio(m, "me.wav"), "1");
  auto first = t.call("playback", id_arg(m.id));
  ASSERT_TRUE(first);

  // Garbage in place of the track: only the cache can answer now.
  TestState::write(audio(m, "me.wav"), "not audio at all");
  auto second = t.call("playback", id_arg(m.id));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);

  // Another duration, or a cache of the wrong length, means reading again.
  const fs::path cache = t.store().root() / m.id / "peaks.json";
  // The record says 1000 ms and a cache must hold 1600 peaks. The first text has the right count
  // but 999 ms, the second the right duration but 1599 peaks, so each fails on one condition
  // alone.
  const std::string stale[] = {peaks_json(Peaks{999, std::vector<float>(1600, 0.5f)}),
                               peaks_json(Peaks{1000, std::vector<float>(1599, 0.5f)})};
  for (const auto& text : stale) {
    // The tone goes back before each pass: a rejected cache sends the call to the track, which
    // held garbage until now.
    make_tone(audio(m, "me.wav"), "1");
    TestState::write(cache, text);
    auto again = parse_ok(t.call("playback", id_arg(m.id)));
    EXPECT_EQ(again.find("peaks")->items.size(), 1600u);
    // The fresh peaks must also replace the stale file, or each later call would read the audio
    // again.
    auto rewritten = parse_peaks(*read_file(cache));
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->peaks.size(), 1600u);
  }

  // A damaged track without a usable cache gives the track's own error.
  fs::remove(cache);
  TestState::write(audio(m, "me.wav"), "not audio at all");
  EXPECT_FALSE(t.call("playback", id_arg(m.id)));
}

// Only the last extension is dropped, so "a.tar.gz" gives "a.tar", and a leading dot is part of
// the stem, so ".hidden" stays whole. A stem that is blank, empty or not valid UTF-8 gives the
// default title.
TEST(ImportTitle, StemOrTheDefault) {
  const struct {
    fs::path path;
    std::string title;
  } cases[] = {
      {"/x/Планёрка.mp3", "Планёрка"},
      {"/x/a.tar.gz", "a.tar"},
      {"/x/no-extension", "no-extension"},
      {"/x/.hidden", ".hidden"},
      {"/x/   .wav", "Аудио"},
      {"/x/\xff\xfe.wav", "Аудио"},
      {"/x/", "Аудио"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_title(c.path), c.title) << c.path;
}

// Source files live under "in", apart from the store's root. That lets the last test require an
// empty root while its source still exists.
class AddAudio : public ::testing::Test {
 protected:
  fs::path source(const std::string& name) { return t.root / "in" / name; }
  std::size_t meeting_count() { return t.store().scan_meetings()->size(); }
  TestState t;
};

// The title keeps the stem as it is, while the stored name has ":" and "?" replaced by "_". "tone"
// has no extension, so the import must recognise audio by its content.
TEST_F(AddAudio, ImportsACopyNamedAfterTheFile) {
  const struct {
    std::string file, title, stored;
  } cases[] = {
      {"Созвон: итоги?.wav", "Созвон: итоги?", "Созвон_ итоги_.wav"},
      {"   .wav", "Аудио", ".wav"},
      {"tone", "tone", "tone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // 16015 samples at 16 per millisecond are 1000.9 ms. Rounding to the nearest would give 1001,
    // so this length tells the two apart.
    make_tone(source(c.file), "16015s");
    auto m = parse_ok(t.call("add_audio", path_arg(source(c.file))));
    EXPECT_EQ(m.find("title")->string, c.title);
    const auto& audio = m.find("audio")->items;
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].find("speaker")->find("kind")->string, "unknown");
    EXPECT_EQ(audio[0].find("duration_ms")->unsigned_number, 1000u);  // 16015 samples, rounded down
    const std::string& stored = audio[0].find("file")->string;
    // For the blank stem the table's ".wav" only marks that the stored name is not pinned. The
    // copy is still looked up under the reported name and compared below.
    if (c.stored != ".wav") {
      EXPECT_EQ(stored, c.stored);
    }
    auto copy = read_file(t.store().root() / m.find("id")->string / "audio" / stored);
    ASSERT_TRUE(copy);
    // The bytes must be equal: the import stores the file as it came, not a converted version.
    EXPECT_EQ(*copy, *read_file(source(c.file)));
  }
}

TEST_F(AddAudio, OtherRatesAreCountedAt16kHz) {
  make_tone(source("cd.wav"), "2", "44100");
  auto m = parse_ok(t.call("add_audio", path_arg(source("cd.wav"))));
  auto ms = m.find("audio")->items[0].find("duration_ms")->unsigned_number;
  // 2 s at 44100 Hz are 88200 samples, or about 32000 after conversion to 16 kHz, which gives 2000
  // ms. The margin of 2 ms allows the conversion 32 samples more or less at the ends.
  EXPECT_NEAR(static_cast<double>(ms), 2000.0, 2.0);
}

TEST_F(AddAudio, FilesThatAreNotAudioCreateNothing) {
  TestState::write(source("notes.mp3"), "this is text, not audio");
  auto text = t.call("add_audio", path_arg(source("notes.mp3")));
  ASSERT_FALSE(text);
  // Three refusals are accepted, so the test does not depend on the stage at which the decoder
  // gives up on plain text.
  EXPECT_TRUE(text.error() ==
                  "формат не поддерживается — подойдут mp3, m4a, wav, aiff, flac, ogg" ||
              text.error().rfind("файл повреждён: ", 0) == 0 ||
              text.error() == "в файле нет звуковой дорожки")
      << text.error();

  auto missing = t.call("add_audio", path_arg(source("missing.wav")));
  ASSERT_FALSE(missing);
  // rfind from position 0 can match only at the very start, so this tests the prefix and leaves
  // the system's own reason open.
  EXPECT_EQ(missing.error().rfind("файл не открывается: ", 0), 0u);

  fs::create_directories(source("folder.wav"));
  EXPECT_EQ(t.call("add_audio", path_arg(source("folder.wav"))).error(),
            "файл не открывается: это не обычный файл");

  // Nobody writes to this FIFO: opening it for decoding would hang a worker.
  ASSERT_EQ(::mkfifo(source("pipe.wav").c_str(), 0600), 0);
  EXPECT_EQ(t.call("add_audio", path_arg(source("pipe.wav"))).error(),
            "файл не открывается: это не обычный файл");
  EXPECT_EQ(t.call("add_audio", path_arg("/dev/zero")).error(),
            "файл не открывается: это не обычный файл");

  // The text before the NUL names a real track; the text after it another title.
  make_tone(source("real.wav"), "0.1");
  // The explicit length 3 keeps the NUL and the ".x" after it. Without it the literal would end at
  // the NUL and the plain path of real.wav would be sent.
  EXPECT_EQ(
      t.call("add_audio", path_arg(source("real.wav").native() + std::string("\0.x", 3))).error(),
      "файл не открывается: в пути есть нулевой символ");

  // Counted once at the end, so it covers each refusal above.
  EXPECT_EQ(meeting_count(), 0u);
}

TEST_F(AddAudio, AFailedCopyLeavesNoMeetingBehind) {
  make_tone(source("long.wav"), "2");  // 64 kB: decodes fine, cannot be copied below
  // Files of this process may not grow past 16 kB for the call: the meeting's
  // record still fits, the copy of the track does not.
  struct sigaction ignore {
  }, old{};
  // By default SIGXFSZ kills the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG, which the command can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit goes down. An unprivileged process may raise it again up to the hard
  // limit, but could not restore a lowered hard limit.
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The answer is kept and checked only after the limit and the signal action are restored. A
  // failing ASSERT in between would return early and leave the whole test process limited.
  auto answer = t.call("add_audio", path_arg(source("long.wav")));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("файл встречи: ", 0), 0u) << answer.error();
  EXPECT_EQ(meeting_count(), 0u);
  // Stricter than the count above: not even a folder without a record may remain.
  EXPECT_TRUE(fs::is_empty(t.store().root()));
}

}  // namespace
}  // namespace dazo
