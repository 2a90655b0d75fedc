/*
 * Drives recorder_start, recorder_stop, recorder_status and the audio check with fake sound
 * sources in place of real devices. A FakeCapture put into the state supplies factories for the
 * microphone and the system sound, which tests replace to make opening fail, to act in the middle
 * of a start or to watch when a source is destroyed. Results are checked in the replies, the
 * stored record, the WAV files and the events sent to the page.
 */
#include "app/commands/recording_commands.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "app/recorder/recorder.h"
#include "test_state.h"
#include "tests/support/fake_capture.h"

namespace dazo {
namespace {

using namespace std::chrono_literals;
using testing::FakeCapture;
using testing::FakeSource;
using testing::parse_ok;
using testing::TestState;

// Must come before the first recorder command of a test. The state and the test share one object,
// so a factory changed later through the returned pointer is used by the next command too.
std::shared_ptr<FakeCapture> capture_on(TestState& t) {
  auto capture = std::make_shared<FakeCapture>();
  t.state->capture = capture;
  return capture;
}

FakeCapture::Factory failing(CaptureError e) {
  // The error is captured by copy, because the factory is called long after the argument of
  // failing() is gone, and may be called more than once.
  return [e]() -> Result<SourcePtr, CaptureError> { return err(e); };
}

std::vector<std::string> track_files(const json::Value& meeting) {
  std::vector<std::string> out;
  for (const auto& t : meeting.find("audio")->items) out.push_back(t.find("file")->string);
  return out;
}

// The recorder events the page got, as parsed payloads.
std::vector<json::Value> recorder_events(TestState& t) {
  std::vector<json::Value> out;
  for (const auto& e : t.app->events()) {
    // Other events of the app are passed over. A recorder event must hold valid JSON, since its
    // parse result is used at once.
    if (e.name == kRecorderEvent) out.push_back(*json::parse(e.payload));
  }
  return out;
}

TEST(RecordingCommands, StartRecordsBothTracksAndStopWritesTheirDurations) {
  TestState t;
  capture_on(t);
  auto started = parse_ok(t.call("recorder_start"));
  const std::string id = started.find("id")->string;
  EXPECT_TRUE(started.find("recording")->boolean);
  EXPECT_TRUE(std::regex_match(started.find("title")->string,
                               std::regex("Встреча \\d\\d\\.\\d\\d, \\d\\d:\\d\\d")));
  EXPECT_EQ(track_files(started), (std::vector<std::string>{"me.wav", "others.wav"}));
  // The tracks are in the record from the start with a duration of 0. The real length is written
  // only at the stop.
  for (const auto& track : started.find("audio")->items) {
    EXPECT_EQ(track.find("duration_ms")->unsigned_number, 0u);
  }
  EXPECT_EQ(t.call("recorder_start").error(), "Запись уже идёт");
  // The refused second start must not leave a second meeting in the store.
  EXPECT_EQ(t.store().scan_meetings()->size(), 1u);

  // Gives the fake sources time to deliver sound, so that both files hold samples and events have
  // been sent before the stop.
  std::this_thread::sleep_for(300ms);
  auto status = parse_ok(t.call("recorder_status"));
  EXPECT_EQ(status.find("meeting_id")->string, id);
  EXPECT_TRUE(status.find("system")->boolean);
  EXPECT_TRUE(status.find("system_error")->is_null());

  auto stopped = parse_ok(t.call("recorder_stop"));
  EXPECT_FALSE(stopped.find("recording")->boolean);
  ASSERT_EQ(track_files(stopped), (std::vector<std::string>{"me.wav", "others.wav"}));
  for (const auto& track : stopped.find("audio")->items) {
    auto wav = open_wav(*t.store().audio_path(id, track.find("file")->string));
    ASSERT_TRUE(wav);
    EXPECT_GT(wav->samples(), 0u);
    // The recorded duration must agree with the file itself, at 16 samples per millisecond: 4800
    // samples would be 300 ms.
    EXPECT_EQ(track.find("duration_ms")->unsigned_number, wav->samples() / 16);
  }
  EXPECT_FALSE(t.store().load_meeting(id)->meeting.recording);
  EXPECT_EQ(t.call("recorder_stop").error(), "Запись не идёт");
  // With no recording the status is a JSON null, not an error.
  EXPECT_TRUE(parse_ok(t.call("recorder_status")).is_null());

  auto events = recorder_events(t);
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.find("meeting_id")->string, id);
}

TEST(RecordingCommands, WhatOpensDecidesTheTracks) {
  const CaptureError mic_gone = CaptureError::microphone("нет устройства");
  const CaptureError sys_gone = CaptureError::system("нет монитора");
  // One source is enough to record, and the track that did not open is left out of the record.
  // Only a failed system source shows up in the status: when the microphone fails, system_error
  // stays null.
  const struct {
    const char* name;
    bool mic_fails, sys_fails;
    std::vector<std::string> files;
    bool system;
    std::optional<std::string> system_error;
  } cases[] = {
      {"mic fails", true, false, {"others.wav"}, true, std::nullopt},
      {"system fails", false, true, {"me.wav"}, false, sys_gone.text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestState t;
    auto capture = capture_on(t);
    if (c.mic_fails) capture->mic = failing(mic_gone);
    if (c.sys_fails) capture->system = failing(sys_gone);
    auto started = parse_ok(t.call("recorder_start"));
    EXPECT_EQ(track_files(started), c.files);
    auto status = parse_ok(t.call("recorder_status"));
    EXPECT_EQ(status.find("system")->boolean, c.system);
    if (c.system_error) {
      EXPECT_EQ(status.find("system_error")->string, *c.system_error);
    } else {
      EXPECT_TRUE(status.find("system_error")->is_null());
    }
    EXPECT_EQ(track_files(parse_ok(t.call("recorder_stop"))), c.files);
  }

  TestState t;
  auto capture = capture_on(t);
  capture->mic = failing(mic_gone);
  capture->system = failing(sys_gone);
  // With no source at all the start fails. The reply joins both texts, the microphone's first, and
  // no meeting stays in the store.
  EXPECT_EQ(t.call("recorder_start").error(), mic_gone.text() + "; " + sys_gone.text());
  EXPECT_TRUE(t.store().scan_meetings()->empty());
}

// Failures after the meeting was created: the meeting held nothing yet and
// must not stay behind as an empty, unmarked entry.
TEST(RecordingCommands, AStartThatFailsLateLeavesNoEmptyMeeting) {
  const struct {
    const char* name;
    const char* blocker;  // made a folder inside the new meeting's folder
    const char* error_part;
  } cases[] = {
      {"track file", "audio/me.wav", "me.wav: Is a directory"},
      // An empty folder at the temporary name would simply be removed.
      {"record", "meeting.json.tmp/kept", "meeting.json.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestState t;
    auto capture = capture_on(t);
    const auto root = t.store().root();
    // The microphone factory serves as a hook in the middle of the start: the new meeting's folder
    // already exists, but me.wav and the updated record are still to be written. A folder put at
    // either name makes that later write fail.
    capture->mic = [&, blocker = std::string(c.blocker)]() -> Result<SourcePtr, CaptureError> {
      for (const auto& entry : std::filesystem::directory_iterator(root)) {
        std::filesystem::create_directories(entry.path() / blocker);
      }
      return SourcePtr(std::make_unique<FakeSource>(testing::steady(3000, 160), nullptr, 5ms));
    };
    auto answer = t.call("recorder_start");
    ASSERT_FALSE(answer);
    // Only a part of the text is compared, since the rest may hold the path of a temporary folder.
    EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << answer.error();
    EXPECT_TRUE(t.store().scan_meetings()->empty());
    // The failed start must not leave a recording in the state either, or the next start would be
    // refused.
    EXPECT_TRUE(parse_ok(t.call("recorder_status")).is_null());
  }
}

// Answers the other calls with harmless values and throws from stop(), so the command gets no list
// of tracks from the recorder and has to find the durations another way.
class FaultyRecorder final : public Recorder {
 public:
  void set_paused(bool) override {}
  bool paused() const override { return false; }
  std::uint64_t position_ms() const override { return 0; }
  std::vector<RecordedTrack> stop() override { throw std::runtime_error("join failed"); }
};

TEST(RecordingCommands, AStopThatFaultsStillClosesTheMeetingWithTheFilesDurations) {
  TestState t;
  auto m = t.make_meeting();
  ASSERT_TRUE(t.store().set_recording(
      m.id, true, {{"me.wav", Speaker::me(), 0}, {"others.wav", Speaker::others(), 0}}));
  {
    // The writer is destroyed at the end of this block, before recorder_stop measures the file.
    // 16000 * 3 = 48000 samples, at 16 per millisecond, give the 3000 ms expected below.
    auto w = WavWriter::create(*t.store().audio_path(m.id, "me.wav"));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(Samples(16000 * 3, 7)));
  }  // others.wav was never written: it is left out
  {
    // The recording is put in place under its lock, and the block releases the lock before the
    // command is called.
    std::lock_guard lock(t.state->recording_lock);
    t.state->recording =
        Recording{m.id, std::make_unique<FaultyRecorder>(), std::nullopt, DateTime::now()};
  }
  auto stopped = parse_ok(t.call("recorder_stop"));
  EXPECT_FALSE(stopped.find("recording")->boolean);
  auto meeting = t.store().load_meeting(m.id)->meeting;
  EXPECT_FALSE(meeting.recording);
  EXPECT_EQ(meeting.audio, (std::vector<AudioTrack>{{"me.wav", Speaker::me(), 3000}}));
}

TEST(RecordingCommands, TheAudioCheckRunsWithoutFilesAndGivesWayToARecording) {
  TestState t;
  auto capture = capture_on(t);
  // Each source shares its "destroyed" flag with this list, so the flag can still be read after
  // the source is gone. The mutex guards the list in case a factory runs on another thread.
  std::vector<std::shared_ptr<std::atomic<bool>>> gone;
  std::mutex m;
  auto watched = [&]() -> Result<SourcePtr, CaptureError> {
    auto s = std::make_unique<FakeSource>(testing::steady(3000, 160), nullptr, 10ms);
    std::lock_guard lock(m);
    gone.push_back(s->destroyed);
    return SourcePtr(std::move(s));
  };
  capture->mic = watched;
  EXPECT_EQ(*t.call("audio_check_start"), R"({"mic_error":null,"system_error":null,"os":"linux"})");
  // A second check stops the first before it opens its own sources.
  ASSERT_TRUE(t.call("audio_check_start"));
  // Only the microphone factory is watched, so two checks give two entries: the first already
  // destroyed, the second still running.
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_TRUE(*gone[0]);
  EXPECT_FALSE(*gone[1]);
  // Lets the second check run long enough to send the events that are looked for below.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(t.call("recorder_start"));
  EXPECT_TRUE(*gone[1]);  // the check ended when the recording began
  {
    std::lock_guard lock(t.state->audio_check_lock);
    EXPECT_FALSE(t.state->audio_check);
  }
  EXPECT_EQ(t.call("audio_check_start").error(), "Запись уже идёт");
  ASSERT_TRUE(t.call("recorder_stop"));

  bool check_events = false;
  for (const auto& e : recorder_events(t)) {
    // Events of the audio check carry an empty meeting id, which tells them apart from those of
    // the recording made in the same test. Their position stays 0, as nothing is being recorded.
    if (e.find("meeting_id")->string.empty()) {
      check_events = true;
      EXPECT_EQ(e.find("event")->find("data")->find("ms")->unsigned_number, 0u);
    }
  }
  EXPECT_TRUE(check_events);
  // Nothing of the check went to disk: the one meeting is the recording's.
  EXPECT_EQ(t.store().scan_meetings()->size(), 1u);

  // Two failed sources do not make the command itself fail: it answers with both texts, but keeps
  // no running check in the state.
  capture->mic = failing(CaptureError::microphone("нет"));
  capture->system = failing(CaptureError::system("нет"));
  EXPECT_EQ(
      *t.call("audio_check_start"),
      R"({"mic_error":"Микрофон недоступен: нет","system_error":"Звук компьютера недоступен: нет","os":"linux"})");
  // audio_check is read under its lock here as well, held to the end of the test because no
  // command follows.
  std::lock_guard lock(t.state->audio_check_lock);
  EXPECT_FALSE(t.state->audio_check);
}

}  // namespace
}  // namespace dazo
