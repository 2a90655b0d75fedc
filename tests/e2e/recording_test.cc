// A real recording end to end: a private PulseAudio server, speech played
// into the microphone and into the computer's sound, recorded through
// recorder_start / recorder_stop of dazo-driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm.h"
#include "core/json.h"
#include "tests/e2e/driver_process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"
#include "tests/support/track_timing.h"

namespace dazo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Driver;

// The 100 ms windows of a track louder than -40 dBFS.
std::vector<bool> loud_windows(const fs::path& wav) {
  auto reader = open_wav(wav);
  EXPECT_TRUE(reader) << wav;
  std::vector<bool> out;
  if (!reader) return out;
  auto samples = *reader->read_range(0, reader->samples());
  for (std::size_t at = 0; at + 1600 <= samples.size(); at += 1600) {
    out.push_back(level_dbfs(std::span(samples).subspan(at, 1600)) > -40.0f);
  }
  return out;
}

std::size_t count(const std::vector<bool>& v) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), true));
}

// The driver's meetings folder and the folder of one meeting.
fs::path meetings_dir(const testing::TempDir& home) {
  return home / "data/org.zandrik.dazo/meetings";
}

// Reads the driver's lines until `done` says so or the output has run on
// for `lines` lines (levels come every 200 ms, so this bounds the wait).
template <class Done>
void read_events_until(Driver& d, Done done, int lines = 400) {
  for (int i = 0; i < lines && !done(); ++i) {
    auto line = d.read_line();
    if (!line) return;
    d.side_lines.push_back(*line);
  }
}

// The speakers (kinds) of the track_failed events seen so far, with their texts.
std::map<std::string, std::string> failed_tracks(const Driver& d) {
  std::map<std::string, std::string> out;
  for (const auto& line : d.side_lines) {
    const json::Value* payload = line.find("payload");
    if (payload == nullptr) continue;
    const json::Value* event = payload->find("event");
    if (event == nullptr || event->find("kind")->string != "track_failed") continue;
    const json::Value* data = event->find("data");
    out[data->find("speaker")->find("kind")->string] = data->find("error")->string;
  }
  return out;
}

// A small filesystem of its own at `at`, unmounted when done with.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) (void)::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  // Takes every byte left, in a file at `path`.
  static void fill(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::vector<char> chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Everything under a folder, as names relative to it.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RecordingEndToEnd, EachTrackHoldsItsOwnSpeech) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  testing::TempDir temp;
  const fs::path me_phrase = temp / "me.phrase.wav";
  const fs::path others_phrase = temp / "others.phrase.wav";
  ASSERT_TRUE(testing::speak("espeak:en+m3", testing::sentences()[1], me_phrase));
  ASSERT_TRUE(testing::speak("espeak:en+f2", testing::sentences()[4], others_phrase));
  const auto me_windows = count(loud_windows(me_phrase));
  const auto others_windows = count(loud_windows(others_phrase));

  Driver d(temp.path(), {"--silence-ms", "1500"}, pulse.env());
  auto started = d.ok("recorder_start");
  const std::string id = started.find("id")->string;
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(pulse.play("micfeed", me_phrase));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(pulse.play("speakers", others_phrase));
  std::this_thread::sleep_for(2000ms);
  auto status = d.ok("recorder_status");
  EXPECT_TRUE(status.find("system")->boolean);
  EXPECT_GT(status.find("position_ms")->unsigned_number, 3000u);
  auto stopped = d.ok("recorder_stop");
  EXPECT_FALSE(stopped.find("recording")->boolean);

  const fs::path audio = temp / "data/org.zandrik.dazo/meetings" / id / "audio";
  const auto& tracks = stopped.find("audio")->items;
  ASSERT_EQ(tracks.size(), 2u);
  std::uint64_t durations[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string file = tracks[i].find("file")->string;
    EXPECT_EQ(file, i == 0 ? "me.wav" : "others.wav");
    durations[i] = tracks[i].find("duration_ms")->unsigned_number;
    EXPECT_EQ(durations[i], open_wav(audio / file)->samples() / 16) << file;
  }
  // One timeline: the two tracks last as long as each other.
  EXPECT_NEAR(double(durations[0]), double(durations[1]), 300.0);

  auto me = loud_windows(audio / "me.wav");
  auto others = loud_windows(audio / "others.wav");
  EXPECT_NEAR(double(count(me)), double(me_windows), 0.3 * double(me_windows));
  EXPECT_NEAR(double(count(others)), double(others_windows), 0.3 * double(others_windows));
  // Neither track holds the other's speech: where one speaks the other is quiet,
  // and the microphone's phrase comes first on the common timeline.
  std::size_t both = 0;
  for (std::size_t i = 0; i < std::min(me.size(), others.size()); ++i) both += me[i] && others[i];
  EXPECT_LE(both, 2u);
  auto first = [](const std::vector<bool>& v) {
    return std::find(v.begin(), v.end(), true) - v.begin();
  };
  EXPECT_LT(first(me), first(others));

  // Events: levels of both tracks, loud while they spoke; the computer's
  // sound was quiet while the microphone spoke and at the end, the
  // microphone from the end of its phrase on.
  std::map<std::string, std::vector<std::string>> story;
  std::map<std::string, float> loudest;
  for (const auto& line : d.side_lines) {
    const json::Value* payload = line.find("payload");
    if (payload == nullptr || line.find("event")->string != "dazo://recorder") continue;
    EXPECT_EQ(payload->find("meeting_id")->string, id);
    const json::Value& event = *payload->find("event");
    const std::string kind = event.find("kind")->string;
    const std::string speaker = event.find("data")->find("speaker")->find("kind")->string;
    if (kind == "level") {
      float db = static_cast<float>(event.find("data")->find("dbfs")->number);
      loudest[speaker] = std::max(loudest.count(speaker) ? loudest[speaker] : -90.0f, db);
    } else {
      story[speaker].push_back(kind);
    }
  }
  EXPECT_GT(loudest["me"], -40.0f);
  EXPECT_GT(loudest["others"], -40.0f);
  EXPECT_EQ(story["others"], (std::vector<std::string>{"silent", "heard", "silent"}));
  EXPECT_EQ(story["me"], (std::vector<std::string>{"silent"}));
}

// Idle monitors start delivering a second or two late, each by its own
// delay: one sound played on both sides at once must land at one position
// of both tracks, and the tracks must last as long as each other.
TEST(RecordingEndToEnd, TheTracksShareOneTimelineWhenTheSourcesStartLate) {
  testing::PulseServer pulse(testing::PulseServer::Feed::None);
  ASSERT_TRUE(pulse.ok());
  testing::TempDir temp;
  const fs::path beep = temp / "beep.wav";
  ASSERT_TRUE(testing::make_tone(beep, 0.5, 800));
  Driver d(temp.path(), {}, pulse.env());
  const std::string id = d.ok("recorder_start").find("id")->string;
  std::this_thread::sleep_for(3000ms);
  ASSERT_TRUE(pulse.play_both(beep));
  std::this_thread::sleep_for(1000ms);
  auto stopped = d.ok("recorder_stop");
  const auto& tracks = stopped.find("audio")->items;
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_NEAR(double(tracks[0].find("duration_ms")->unsigned_number),
              double(tracks[1].find("duration_ms")->unsigned_number), 50.0);
  const fs::path audio = temp / "data/org.zandrik.dazo/meetings" / id / "audio";
  const auto me_loud = testing::track_timing(audio / "me.wav").loud;
  const auto others_loud = testing::track_timing(audio / "others.wav").loud;
  ASSERT_FALSE(me_loud.empty());
  ASSERT_FALSE(others_loud.empty());
  const double me = me_loud[0].from_ms, others = others_loud[0].from_ms;
  EXPECT_GT(me, 2000.0);
  EXPECT_NEAR(me, others, 50.0);
}

// A quiet computer during a call: the microphone always delivers, the
// output is idle but for a beep heard on both sides at once and a tone that
// ends just before the stop. The beep lands at one position of both tracks,
// the tone is kept whole, and each track lasts as long as the recording ran.
TEST(RecordingEndToEnd, AnIdleOutputKeepsItsTimelineAndItsLastSound) {
  testing::PulseServer pulse(testing::PulseServer::Feed::Microphone);
  ASSERT_TRUE(pulse.ok());
  testing::TempDir temp;
  const fs::path beep = temp / "beep.wav", tail = temp / "tail.wav";
  ASSERT_TRUE(testing::make_tone(beep, 0.3, 800));
  ASSERT_TRUE(testing::make_tone(tail, 0.5, 1200));
  Driver d(temp.path(), {}, pulse.env());
  using Clock = std::chrono::steady_clock;
  const auto asked = Clock::now();
  const std::string id = d.ok("recorder_start").find("id")->string;
  const auto started = Clock::now();
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(pulse.play_both(beep));
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(pulse.play("speakers", tail));
  const auto stopping = Clock::now();
  auto stopped = d.ok("recorder_stop");
  const auto ended = Clock::now();
  ASSERT_EQ(stopped.find("audio")->items.size(), 2u);

  const fs::path audio = temp / "data/org.zandrik.dazo/meetings" / id / "audio";
  const auto me = testing::track_timing(audio / "me.wav");
  const auto others = testing::track_timing(audio / "others.wav");
  ASSERT_EQ(me.loud.size(), 1u);
  ASSERT_EQ(others.loud.size(), 2u);
  EXPECT_GT(me.loud[0].from_ms, 1500.0);
  EXPECT_NEAR(me.loud[0].from_ms, others.loud[0].from_ms, 50.0);
  EXPECT_NEAR(others.loud[1].length_ms(), 500.0, 50.0);
  EXPECT_NEAR(me.length_ms, others.length_ms, 50.0);
  auto ms = [](Clock::duration span) {
    return double(std::chrono::duration_cast<std::chrono::microseconds>(span).count()) / 1000.0;
  };
  for (const auto* track : {&me, &others}) {
    EXPECT_GE(track->length_ms, ms(stopping - started) - 50.0);
    EXPECT_LE(track->length_ms, ms(ended - asked) + 50.0);
  }
}

// Headphones plugged in mid-call: the computer's sound follows the playback
// to them, and a beep heard on both sides after the switch still lands at
// one position of both tracks.
TEST(RecordingEndToEnd, TheComputersSoundFollowsANewDefaultOutput) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  ASSERT_TRUE(pulse.pactl({"load-module", "module-null-sink", "sink_name=headphones"}));
  testing::TempDir temp;
  const fs::path beep = temp / "beep.wav";
  ASSERT_TRUE(testing::make_tone(beep, 0.3, 800));
  Driver d(temp.path(), {}, pulse.env());
  const std::string id = d.ok("recorder_start").find("id")->string;
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(pulse.pactl({"set-default-sink", "headphones"}));
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(pulse.play_both(beep, "headphones"));
  std::this_thread::sleep_for(500ms);
  auto stopped = d.ok("recorder_stop");
  ASSERT_EQ(stopped.find("audio")->items.size(), 2u);
  const fs::path audio = meetings_dir(temp) / id / "audio";
  const auto me = testing::track_timing(audio / "me.wav");
  const auto others = testing::track_timing(audio / "others.wav");
  ASSERT_EQ(me.loud.size(), 1u);
  ASSERT_EQ(others.loud.size(), 1u);
  EXPECT_NEAR(me.loud[0].from_ms, others.loud[0].from_ms, 50.0);
  EXPECT_NEAR(me.length_ms, others.length_ms, 50.0);
}

// Headphones unplugged mid-call: the server rescues the computer's sound
// onto whatever is left, the microphone among it, until the stream is back
// on the speakers' monitor. Nothing of the microphone gets into others.wav
// meanwhile, and a beep afterwards lands at one position of both tracks.
TEST(RecordingEndToEnd, UnpluggedHeadphonesLeaveTheMicrophoneOutOfTheComputersSound) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  ASSERT_TRUE(pulse.pactl(
      {"load-module", "module-virtual-sink", "sink_name=headphones", "master=speakers"}));
  ASSERT_TRUE(pulse.pactl({"set-default-sink", "headphones"}));
  testing::TempDir temp;
  const fs::path speech = temp / "speech.wav", beep = temp / "beep.wav";
  ASSERT_TRUE(testing::make_tone(speech, 2.0, 500));
  ASSERT_TRUE(testing::make_tone(beep, 0.3, 800));
  Driver d(temp.path(), {}, pulse.env());
  const std::string id = d.ok("recorder_start").find("id")->string;
  std::this_thread::sleep_for(1000ms);
  std::thread talking([&] { EXPECT_TRUE(pulse.play("micfeed", speech)); });
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(pulse.pactl({"unload-module", "module-virtual-sink"}));
  talking.join();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(pulse.play_both(beep));
  std::this_thread::sleep_for(500ms);
  auto stopped = d.ok("recorder_stop");
  ASSERT_EQ(stopped.find("audio")->items.size(), 2u);
  const fs::path audio = meetings_dir(temp) / id / "audio";
  const auto me = testing::track_timing(audio / "me.wav");
  const auto others = testing::track_timing(audio / "others.wav");
  ASSERT_EQ(me.loud.size(), 2u);
  ASSERT_EQ(others.loud.size(), 1u) << "others.wav is loud at " << others.loud[0].from_ms << " ms";
  EXPECT_NEAR(me.loud[1].from_ms, others.loud[0].from_ms, 50.0);
  EXPECT_NEAR(me.length_ms, others.length_ms, 50.0);
}

// Sound captured while paused, also what the server delivers only after
// the resume, stays out of both tracks.
TEST(RecordingEndToEnd, NothingPlayedWhilePausedReachesTheTracks) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  testing::TempDir temp;
  const fs::path tone = temp / "tone.wav";
  ASSERT_TRUE(testing::make_tone(tone, 0.6, 800));
  Driver d(temp.path(), {}, pulse.env());
  const std::string id = d.ok("recorder_start").find("id")->string;
  std::this_thread::sleep_for(1000ms);
  d.ok("recorder_pause", R"({"paused": true})");
  ASSERT_TRUE(pulse.play_both(tone));
  d.ok("recorder_pause", R"({"paused": false})");
  std::this_thread::sleep_for(1000ms);
  auto stopped = d.ok("recorder_stop");
  ASSERT_EQ(stopped.find("audio")->items.size(), 2u);
  for (const char* file : {"me.wav", "others.wav"}) {
    const auto track = testing::track_timing(meetings_dir(temp) / id / "audio" / file);
    EXPECT_GT(track.length_ms, 1500.0) << file;
    EXPECT_TRUE(track.loud.empty()) << file << " is loud at " << track.loud[0].from_ms << " ms";
  }
}

// The meeting's folder removed by another program: each track says so
// within a header refresh or two, not at the stop.
TEST(RecordingEndToEnd, AMeetingFolderRemovedMidRecordingFailsTheTracksAtOnce) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  testing::TempDir temp;
  Driver d(temp.path(), {}, pulse.env());
  const std::string id = d.ok("recorder_start").find("id")->string;
  std::this_thread::sleep_for(500ms);
  fs::remove_all(meetings_dir(temp) / id);
  // Two header refreshes' worth of level events at most.
  read_events_until(
      d, [&] { return failed_tracks(d).size() == 2; }, 150);
  const auto failed = failed_tracks(d);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed.at("me"), "файл записи удалён с диска");
  EXPECT_EQ(failed.at("others"), "файл записи удалён с диска");
  EXPECT_NE(d.error("recorder_stop"), "<no error>");
}

// A full disk: a start that fails leaves no meeting folder (the next
// meeting does not become "-2"), and a stop whose record cannot be written
// leaves no temporary file beside it.
TEST(RecordingEndToEnd, AFullDiskLeavesNothingBehind) {
  testing::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  testing::TempDir temp;
  const fs::path data = temp / "data/org.zandrik.dazo";
  SmallDisk disk(data, "512k");
  if (!disk.ok()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  fs::create_directories(meetings_dir(temp));
  {
    Driver d(temp.path(), {}, pulse.env());
    SmallDisk::fill(data / "filler");
    EXPECT_NE(d.error("recorder_start"), "<no error>");
    EXPECT_EQ(entries(meetings_dir(temp)), std::vector<std::string>{});
    EXPECT_EQ(d.error("recorder_status"), "<no error>");
    fs::remove(data / "filler");

    auto started = d.ok("recorder_start");
    const std::string id = started.find("id")->string;
    EXPECT_EQ(id.find('-', 9), std::string::npos) << id;
    // The tracks fill the disk and fail; the rest is taken too.
    read_events_until(
        d, [&] { return failed_tracks(d).size() == 2; }, 200);
    EXPECT_EQ(failed_tracks(d).size(), 2u);
    SmallDisk::fill(data / "filler");
    EXPECT_NE(d.error("recorder_stop"), "<no error>");
    EXPECT_EQ(entries(meetings_dir(temp) / id),
              (std::vector<std::string>{"audio", "audio/me.wav", "audio/others.wav", "meeting.json",
                                        "note.md"}));
  }
}

}  // namespace
}  // namespace dazo
