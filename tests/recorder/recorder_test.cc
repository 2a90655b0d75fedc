#include "app/recorder/recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/json.h"
#include "tests/support/fake_capture.h"
#include "tests/support/temp_dir.h"

namespace dazo {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSource;
using testing::steady;
using testing::TempDir;
using testing::tone;

constexpr std::size_t kBlock = 800;  // 50 ms, one block per fake step

// Every event the recorder sent, in order.
class Events {
 public:
  EventSink sink() {
    return [this](Event e) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    };
  }
  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> of(Event::Kind kind, Speaker s = Speaker::me()) const {
    std::vector<Event> out;
    for (const auto& e : all())
      if (e.kind == kind && e.speaker == s) out.push_back(e);
    return out;
  }
  // The kinds other than level, in order, as one text: "silent heard".
  std::string story(Speaker s = Speaker::me()) const {
    std::string out;
    for (const auto& e : all()) {
      if (e.kind == Event::Kind::Level || !(e.speaker == s)) continue;
      if (!out.empty()) out += ' ';
      out += e.kind == Event::Kind::Silent  ? "silent" + std::to_string(e.seconds)
             : e.kind == Event::Kind::Heard ? std::string("heard")
                                            : "failed:" + e.error;
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A script that gives `blocks` tone blocks (or silence) and then ends.
FakeSource::Script ending_after(std::uint64_t calls, FakeSource::Script inner) {
  return [calls, inner](std::uint64_t call) -> Result<Samples, CaptureError> {
    if (call >= calls) return err(CaptureError::ended());
    return inner(call);
  };
}

std::unique_ptr<FakeSource> source(FakeSource::Script script, FakeClock& clock) {
  return std::make_unique<FakeSource>(std::move(script), &clock, 50ms);
}

RecorderOptions on(FakeClock& clock) {
  RecorderOptions o;
  o.now = clock.fn();
  return o;
}

// Starts the tracks, waits until every source has run to its end (the track
// destroys it then), and stops.
std::vector<RecordedTrack> run_to_end(std::vector<Track> tracks, EventSink sink,
                                      RecorderOptions options = {},
                                      std::atomic<LiveRecorder*>* live = nullptr,
                                      std::uint64_t* position = nullptr) {
  std::vector<std::shared_ptr<std::atomic<bool>>> gone;
  for (auto& t : tracks) gone.push_back(static_cast<FakeSource&>(*t.source).destroyed);
  auto rec = start_recorder(std::move(tracks), std::move(sink), std::move(options));
  EXPECT_TRUE(rec) << rec.error();
  if (!rec) return {};
  if (live != nullptr) *live = rec->get();
  for (auto& g : gone) {
    while (!g->load()) std::this_thread::sleep_for(1ms);
  }
  auto out = (*rec)->stop();
  if (position != nullptr) *position = (*rec)->position_ms();
  return out;
}

Samples file_samples(const std::filesystem::path& p) {
  auto wav = open_wav(p);
  EXPECT_TRUE(wav) << p;
  if (!wav) return {};
  auto s = wav->read_range(0, wav->samples());
  return s ? *s : Samples{};
}

TEST(Recorder, LevelsComeEvery200MsAndTheStopReportsWhatTheFileHolds) {
  TempDir dir;
  FakeClock clock;
  Events events;
  std::vector<Track> tracks;
  tracks.push_back(
      {Speaker::me(), dir / "me.wav", source(ending_after(60, steady(8000, kBlock)), clock)});
  std::uint64_t position = 0;
  auto result = run_to_end(std::move(tracks), events.sink(), on(clock), nullptr, &position);

  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0], (RecordedTrack{Speaker::me(), 3000}));
  EXPECT_EQ(file_samples(dir / "me.wav").size(), 60 * kBlock);

  auto levels = events.of(Event::Kind::Level);
  ASSERT_EQ(levels.size(), 15u + 1u);  // 3 s in 200 ms windows, then the last one
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    EXPECT_NEAR(levels[i].dbfs, -15.0, 1.0) << i;
    EXPECT_EQ(levels[i].ms, (i + 1) * 200) << i;
  }
  EXPECT_EQ(levels.back().dbfs, -90.0f);
  EXPECT_EQ(levels.back().ms, 3000u);
  EXPECT_EQ(position, 3000u);  // the last level leaves it alone
  EXPECT_EQ(events.story(), "");
}

TEST(Recorder, SilenceIsReportedOncePerQuietStretchAndHeardEndsIt) {
  TempDir dir;
  FakeClock clock;
  Events events;
  // 61 s of quiet, 1 s of voice, 61 s of quiet, then 30 s at exactly the
  // threshold's quiet side (digital silence counts as -90).
  auto script = [](std::uint64_t call) -> Result<Samples, CaptureError> {
    if (call >= 20 * 153) return err(CaptureError::ended());
    bool voice = call >= 20 * 61 && call < 20 * 62;
    if (!voice && call % 3 == 0) return Samples{};  // empty blocks count as quiet too
    return voice ? tone(kBlock, 3000) : Samples(kBlock, 0);
  };
  std::vector<Track> tracks;
  tracks.push_back({Speaker::me(), dir / "me.wav", source(script, clock)});
  auto run = [&] { return run_to_end(std::move(tracks), events.sink(), on(clock)); };
  (void)run();
  EXPECT_EQ(events.story(), "silent60 heard silent60");
}

TEST(Recorder, PauseDropsBlocksSendsNoLevelsAndRestartsTheSilenceTimer) {
  TempDir dir;
  FakeClock clock;
  Events events;
  std::atomic<LiveRecorder*> live = nullptr;
  // 50 s quiet, 20 s paused, 50 s quiet: never 60 s of quiet in a row.
  auto script = [&](std::uint64_t call) -> Result<Samples, CaptureError> {
    while (live.load() == nullptr) std::this_thread::sleep_for(1ms);
    if (call == 20 * 50) live.load()->set_paused(true);
    if (call == 20 * 70) live.load()->set_paused(false);
    if (call >= 20 * 120) return err(CaptureError::ended());
    return Samples(kBlock, 0);
  };
  std::vector<Track> tracks;
  tracks.push_back({Speaker::me(), dir / "me.wav", source(script, clock)});
  auto result = run_to_end(std::move(tracks), events.sink(), on(clock), &live);

  EXPECT_EQ(events.story(), "");
  // The paused stretch (blocks 1000..1399, the one read when pausing included) is missing.
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].duration_ms, 100'000u);
  auto levels = events.of(Event::Kind::Level);
  EXPECT_NEAR(static_cast<double>(levels.size()), 500.0 + 1.0, 2.0);
  for (std::size_t i = 1; i < levels.size(); ++i) EXPECT_GE(levels[i].ms, levels[i - 1].ms);
}

TEST(Recorder, AWriteFailureEndsOnlyThatTrack) {
  TempDir dir;
  FakeClock clock;
  Events events;
  const auto path = dir / "me.wav";
  // At the 20th block the track file's descriptor is swapped for /dev/full.
  auto failing = [path](std::uint64_t call) -> Result<Samples, CaptureError> {
    if (call == 20) {
      for (int fd = 3; fd < 1024; ++fd) {
        char link[4096];
        auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
        if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == path.native()) {
          int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
          ::dup2(full, fd);
          ::close(full);
        }
      }
    }
    return tone(kBlock, 3000, call * kBlock);
  };
  std::vector<Track> tracks;
  tracks.push_back({Speaker::me(), path, source(failing, clock)});
  tracks.push_back({Speaker::others(), dir / "others.wav",
                    source(ending_after(100, steady(3000, kBlock)), clock)});
  auto run = [&] { return run_to_end(std::move(tracks), events.sink(), on(clock)); };
  auto result = run();

  EXPECT_EQ(events.story(Speaker::me()), "failed:не удалось записать на диск");
  EXPECT_EQ(events.of(Event::Kind::Level, Speaker::me()).back().dbfs, -90.0f);
  EXPECT_EQ(events.story(Speaker::others()), "");
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], (RecordedTrack{Speaker::me(), 20 * 50}));
  EXPECT_EQ(result[1], (RecordedTrack{Speaker::others(), 100 * 50}));
}

TEST(Recorder, TheHeaderIsRefreshedWhileRecording) {
  TempDir dir;
  FakeClock clock;
  const auto path = dir / "me.wav";
  std::vector<std::uint64_t> seen;  // what a reader of the file sees, by call
  auto script = [&](std::uint64_t call) -> Result<Samples, CaptureError> {
    if (call == 90 || call == 130 || call == 230) {
      auto wav = open_wav(path);
      seen.push_back(wav ? wav->samples() : 999999);
    }
    if (call >= 240) return err(CaptureError::ended());
    return tone(kBlock, 3000);
  };
  std::vector<Track> tracks;
  tracks.push_back({Speaker::me(), path, source(script, clock)});
  auto run = [&] { return run_to_end(std::move(tracks), nullptr, on(clock)); };
  (void)run();
  // Refreshed at 5 s and 10 s of recording: 4.5 s in, a reader sees nothing;
  // 6.5 s in, the first 5 s; 11.5 s in, the first 10 s.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], 0u);
  EXPECT_EQ(seen[1], 100 * kBlock);
  EXPECT_EQ(seen[2], 200 * kBlock);
  EXPECT_EQ(open_wav(path)->samples(), 240 * kBlock);
}

TEST(Recorder, TracksAreAlignedToTheRecordingsStart) {
  TempDir dir;
  FakeClock clock;
  const auto start = clock.now();
  // The microphone's first sample is 0.5 s before the start; the computer's
  // sound starts 1.5 s late (an idle monitor), delivering nothing until then.
  auto mic = source(ending_after(60, steady(3000, kBlock)), clock);
  mic->first = start - 500ms;
  auto late = [](std::uint64_t call) -> Result<Samples, CaptureError> {
    if (call >= 60) return err(CaptureError::ended());
    if (call < 30) return Samples{};
    return tone(kBlock, 3000);
  };
  auto sys = source(late, clock);
  sys->first = start + 1500ms;
  std::vector<Track> tracks;
  tracks.push_back({Speaker::me(), dir / "me.wav", std::move(mic)});
  tracks.push_back({Speaker::others(), dir / "others.wav", std::move(sys)});
  auto options = on(clock);
  options.start_at = start;
  auto run = [&] { return run_to_end(std::move(tracks), nullptr, options); };
  auto result = run();

  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], (RecordedTrack{Speaker::me(), 3000 - 500}));
  EXPECT_EQ(result[1], (RecordedTrack{Speaker::others(), 1500 + 1500}));
  auto others = file_samples(dir / "others.wav");
  ASSERT_EQ(others.size(), 48000u);
  for (std::size_t i = 0; i < 24000; ++i) ASSERT_EQ(others[i], 0) << i;
  EXPECT_EQ(Samples(others.begin() + 24000, others.begin() + 24000 + kBlock), tone(kBlock, 3000));
  // The dropped half second is the microphone's first 10 blocks.
  auto me = file_samples(dir / "me.wav");
  EXPECT_EQ(Samples(me.begin(), me.begin() + kBlock), tone(kBlock, 3000, 10 * kBlock));
}

// The recording's position is the furthest any track has reached: a track
// that goes on reporting a shorter file after the longer one has ended does
// not pull it back, whichever of the two is the longer.
TEST(Recorder, ThePositionIsTheLongestTrack) {
  for (const Speaker longer : {Speaker::me(), Speaker::others()}) {
    SCOPED_TRACE(longer.kind == Speaker::Kind::Me ? "me longer" : "others longer");
    TempDir dir;
    FakeClock clock;
    // 3 s of tone, then 0.5 s of empty blocks so that a level reports them.
    auto long_script = [](std::uint64_t call) -> Result<Samples, CaptureError> {
      if (call >= 70) return err(CaptureError::ended());
      return call < 60 ? tone(kBlock, 3000) : Samples{};
    };
    auto long_source = source(long_script, clock);
    auto long_gone = long_source->destroyed;
    // 1 s of tone; then, once the longer track has ended, more levels.
    auto short_script = [long_gone](std::uint64_t call) -> Result<Samples, CaptureError> {
      if (call < 20) return tone(kBlock, 3000);
      while (!long_gone->load()) std::this_thread::sleep_for(1ms);
      if (call >= 30) return err(CaptureError::ended());
      return Samples{};
    };
    const Speaker shorter = longer.kind == Speaker::Kind::Me ? Speaker::others() : Speaker::me();
    std::vector<Track> tracks;
    tracks.push_back({longer, dir / "long.wav", std::move(long_source)});
    tracks.push_back({shorter, dir / "short.wav", source(short_script, clock)});
    if (shorter.kind == Speaker::Kind::Me) std::swap(tracks[0], tracks[1]);
    Events events;
    std::uint64_t position = 0;
    auto result = run_to_end(std::move(tracks), events.sink(), on(clock), nullptr, &position);

    ASSERT_EQ(result.size(), 2u);
    auto late = events.of(Event::Kind::Level, shorter);
    ASSERT_GE(late.size(), 2u);
    EXPECT_EQ(late[late.size() - 2].ms, 1000u);  // reported after the longer track's end
    EXPECT_EQ(position, 3000u);
  }
}

// A source whose blocks arrive 100 ms after they were captured, as a sound
// server's do: the pause cuts what was captured while paused, not what
// arrived then, and the stop takes what the source still held of the time
// before it, ending the file exactly there.
TEST(Recorder, PauseAndStopCutTheTimelineWhereTheyWereAskedFor) {
  TempDir dir;
  FakeClock clock;
  const auto start = clock.now();
  std::atomic<LiveRecorder*> live = nullptr;
  std::thread stopper;
  // Block b holds the tone only while paused (captured in calls 21..40);
  // call c delivers block c - 2.
  auto script = [&](std::uint64_t call) -> Result<Samples, CaptureError> {
    while (live.load() == nullptr) std::this_thread::sleep_for(1ms);
    if (call == 20) live.load()->set_paused(true);
    if (call == 40) live.load()->set_paused(false);
    if (call == 60) {
      stopper = std::thread([&] { (void)live.load()->stop(); });
      std::this_thread::sleep_for(200ms);  // the fake clock stands still meanwhile
    }
    if (call < 2) return Samples{};
    const std::uint64_t b = call - 2;
    return b >= 21 && b <= 40 ? tone(kBlock, 3000, b * kBlock) : Samples(kBlock, 0);
  };
  auto src = source(script, clock);
  src->first = start;
  std::vector<Track> tracks;
  tracks.push_back({Speaker::me(), dir / "me.wav", std::move(src)});
  auto options = on(clock);
  options.start_at = start;
  auto rec = start_recorder(std::move(tracks), nullptr, options);
  ASSERT_TRUE(rec);
  live = rec->get();
  while (!stopper.joinable()) std::this_thread::sleep_for(1ms);
  stopper.join();
  // Paused from 1050 ms to 2050 ms, stopped at 3050 ms.
  auto samples = file_samples(dir / "me.wav");
  EXPECT_EQ(samples.size(), 41 * kBlock);
  EXPECT_EQ(std::count(samples.begin(), samples.end(), std::int16_t{0}),
            static_cast<std::ptrdiff_t>(samples.size()));
}

TEST(Recorder, FailuresOfTheSourceEndTheTrackWithItsText) {
  TempDir dir;
  FakeClock clock;
  Events events;
  auto failing = [](std::uint64_t call) -> Result<Samples, CaptureError> {
    if (call == 10) return err(CaptureError::microphone("устройство отключено"));
    return tone(kBlock, 3000);
  };
  auto faulty = [](std::uint64_t call) -> Result<Samples, CaptureError> {
    if (call == 30) throw std::runtime_error("internal");
    return tone(kBlock, 3000);
  };
  auto sys = source(faulty, clock);
  auto gone = sys->destroyed;
  std::vector<Track> tracks;
  tracks.push_back({Speaker::me(), dir / "me.wav", source(failing, clock)});
  tracks.push_back({Speaker::others(), dir / "others.wav", std::move(sys)});
  auto run = [&] { return run_to_end(std::move(tracks), events.sink(), on(clock)); };
  auto result = run();

  EXPECT_EQ(events.story(Speaker::me()), "failed:Микрофон недоступен: устройство отключено");
  EXPECT_EQ(events.of(Event::Kind::Level, Speaker::me()).back().dbfs, -90.0f);
  // A track that died by a fault keeps its file, listed with what it holds.
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], (RecordedTrack{Speaker::me(), 10 * 50}));
  EXPECT_EQ(result[1], (RecordedTrack{Speaker::others(), 30 * 50}));
  EXPECT_TRUE(*gone);
}

TEST(Recorder, TheAudioCheckWritesNothing) {
  TempDir dir;
  FakeClock clock;
  Events events;
  std::vector<Track> tracks;
  tracks.push_back(
      {Speaker::others(), std::nullopt, source(ending_after(20, steady(3000, kBlock)), clock)});
  std::uint64_t position = 99;
  EXPECT_TRUE(run_to_end(std::move(tracks), events.sink(), on(clock), nullptr, &position).empty());
  EXPECT_EQ(position, 0u);
  auto levels = events.of(Event::Kind::Level, Speaker::others());
  ASSERT_FALSE(levels.empty());
  for (const auto& l : levels) EXPECT_EQ(l.ms, 0u);
  EXPECT_GT(levels.front().dbfs, -30.0f);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Recorder, AFileThatCannotBeCreatedStopsWhatStarted) {
  TempDir dir;
  auto first = std::make_unique<FakeSource>(steady(3000, 160), nullptr, 5ms);
  auto second = std::make_unique<FakeSource>(steady(3000, 160), nullptr, 5ms);
  auto gone1 = first->destroyed;
  auto gone2 = second->destroyed;
  std::vector<Track> tracks;
  tracks.push_back({Speaker::me(), dir / "me.wav", std::move(first)});
  tracks.push_back({Speaker::others(), dir / "missing" / "others.wav", std::move(second)});
  auto rec = start_recorder(std::move(tracks), nullptr);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), (dir / "missing" / "others.wav").string() + ": No such file or directory");
  EXPECT_TRUE(*gone1);
  EXPECT_TRUE(*gone2);
  EXPECT_TRUE(std::filesystem::exists(dir / "me.wav"));
}

TEST(Recorder, TrackThreadsCarryShortNames) {
  std::string seen;
  std::mutex m;
  auto script = [&](std::uint64_t call) -> Result<Samples, CaptureError> {
    if (call == 0) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(m);
      seen = name;
    }
    if (call >= 3) return err(CaptureError::ended());
    return Samples{};
  };
  std::vector<Track> tracks;
  tracks.push_back(
      {Speaker::others(), std::nullopt, std::make_unique<FakeSource>(script, nullptr, 1ms)});
  auto run = [&] { return run_to_end(std::move(tracks), nullptr); };
  (void)run();
  EXPECT_EQ(seen, "dazo-trk-others");
  for (auto s : {Speaker::me(), Speaker::others(), Speaker::unknown(), Speaker::voice(3)}) {
    EXPECT_LE(track_thread_name(s).size(), 15u);
  }
  EXPECT_EQ(track_thread_name(Speaker::me()), "dazo-trk-me");
  EXPECT_EQ(track_file_name(Speaker::voice(2)), "audio.wav");
}

TEST(RecorderPayload, KeysInByteOrderAtEveryLevel) {
  const struct {
    std::string id;
    Event event;
    std::string text;
  } cases[] = {
      {"", Event::level(Speaker::me(), -90.0f, 0),
       R"({"event":{"data":{"dbfs":-90.0,"ms":0,"speaker":{"kind":"me"}},"kind":"level"},"meeting_id":""})"},
      {"20260101-101010", Event::level(Speaker::others(), -37.53f, 1200),
       R"({"event":{"data":{"dbfs":-37.529998779296875,"ms":1200,"speaker":{"kind":"others"}},"kind":"level"},"meeting_id":"20260101-101010"})"},
      {"1", Event::track_failed(Speaker::me(), "не удалось записать на диск"),
       R"({"event":{"data":{"error":"не удалось записать на диск","speaker":{"kind":"me"}},"kind":"track_failed"},"meeting_id":"1"})"},
      {"1", Event::silent(Speaker::others(), 60),
       R"({"event":{"data":{"seconds":60,"speaker":{"kind":"others"}},"kind":"silent"},"meeting_id":"1"})"},
      {"1", Event::heard(Speaker::me()),
       R"({"event":{"data":{"speaker":{"kind":"me"}},"kind":"heard"},"meeting_id":"1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(recorder_payload(c.id, c.event), c.text);
}

TEST(Recorder, ASlowReceiverDoesNotHoldUpTheTracks) {
  TempDir dir;
  std::atomic<bool> release = false;
  std::atomic<int> delivered = 0;
  EventSink stuck = [&](Event) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ++delivered;
  };
  FakeClock clock;
  std::atomic<std::uint64_t> calls = 0;
  auto script = [&](std::uint64_t call) -> Result<Samples, CaptureError> {
    calls = call;
    if (call >= 200) return err(CaptureError::ended());
    return tone(kBlock, 3000);
  };
  std::vector<Track> tracks;
  tracks.push_back({Speaker::me(), dir / "me.wav", source(script, clock)});
  auto rec = start_recorder(std::move(tracks), stuck, on(clock));
  ASSERT_TRUE(rec);
  // The track reaches its end although no event has been taken.
  while (calls.load() < 200) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(delivered.load(), 0);
  release = true;
  auto result = (*rec)->stop();
  EXPECT_EQ(result[0].duration_ms, 10'000u);
  EXPECT_EQ(delivered.load(), 50 + 1);  // every level, the last one included, once released
}

TEST(FloatBlockConverter, FramesCutAtBlockEdgesAreNotLost) {
  // 0.1 s of 48 kHz stereo float, fed in pieces that cut floats and frames.
  std::vector<float> frames(4800 * 2);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i] = 0.5f * static_cast<float>(std::sin(double(i / 2) * 0.05));
  }
  std::vector<std::byte> bytes(frames.size() * 4);
  std::memcpy(bytes.data(), frames.data(), bytes.size());

  FloatBlockConverter whole(2, 48000);
  Samples expected;
  whole.push(bytes, expected);
  ASSERT_EQ(expected.size(), 1600u);

  FloatBlockConverter pieces(2, 48000);
  Samples got;
  for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step % 37 + 3) {
    std::size_t n = std::min(step, bytes.size() - at);
    pieces.push(std::span<const std::byte>(bytes.data() + at, n), got);
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace dazo
