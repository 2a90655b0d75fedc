// The whole job on meetings in a throw-away store, with a scripted
// recognizer and voice pass in place of the network and the model.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>

#include "app/commands/job_registry.h"
#include "app/transcribe/job.h"
#include "app/transcribe/transcript.h"
#include "tests/audio/fixtures.h"
#include "tests/commands/test_state.h"
#include "tests/transcribe/fakes.h"

namespace dazo {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRecognizer;
using testing::TestState;
using Script = ScriptedRecognizer::Script;
namespace fs = std::filesystem;

// Seconds of a loud square wave (speech to the chunker) and of silence.
void add_tone(Samples& s, double seconds, std::int16_t level = 6000) {
  // At 16000 samples a second the sign flips every 20 samples, a 400 Hz square wave.
  for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * 16000); ++i) {
    s.push_back((i / 20) % 2 ? level : static_cast<std::int16_t>(-level));
  }
}
void add_silence(Samples& s, double seconds) {
  s.insert(s.end(), static_cast<std::size_t>(seconds * 16000), 0);
}
// `chunks` chunks of 7 s speech, each after 1.5 s of silence.
Samples speech(int chunks) {
  // speech(2) lasts 1.5 + 7 + 1.5 + 7 + 1.5 = 18.5 s. The tests count on one recognizer call for
  // each 7 s block, so changing these lengths can change the totals they expect.
  Samples s;
  for (int i = 0; i < chunks; ++i) {
    add_silence(s, 1.5);
    add_tone(s, 7);
  }
  add_silence(s, 1.5);
  return s;
}

// One meeting in its own temporary store, with the job's services replaced where a test needs it.
// A test adds tracks, scripts the recognizer or the voice pass, calls run() or start(), then looks
// at the files, events and job registry. The service callbacks hold `this`, so a Job must stay
// where it was built and must not be copied or moved.
struct Job {
  TestState t;
  std::string id;
  std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
  TranscribeParams params;
  // The voice pass stays the default one until a test replaces it; only the recognizer is swapped
  // for all tests, in the constructor.
  TranscribeServices services = default_transcribe_services();
  int voice_passes = 0;

  Job() {
    id = t.make_meeting().id;
    // Keeps a retry from slowing the tests down.
    params.retry_pause = 5ms;
    // Hands out the shared scripted recognizer, so a test can still ask it afterwards what was
    // started. It also checks that the key stored for the service is the one that arrives here.
    services.recognizer = [this](std::string key, const Settings&) {
      EXPECT_EQ(key, "sk-test");
      return std::shared_ptr<const Recognizer>(recognizer);
    };
    (void)t.keys->set("openrouter", "sk-test");
  }

  fs::path audio_dir() { return t.root / "data" / "meetings" / id / "audio"; }
  fs::path meeting_dir() { return t.root / "data" / "meetings" / id; }

  // Writes a finished WAV file first and then lists it in the meeting record. A failed ASSERT
  // leaves only this helper, not the calling test.
  void add_track(const std::string& file, Speaker speaker, const Samples& samples) {
    fs::create_directories(audio_dir());
    auto w = WavWriter::create(audio_dir() / file);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(samples));
    ASSERT_TRUE(w->finalize());
    add_entry(file, speaker);
  }
  // set_recording takes the whole audio list, so the present one is loaded and extended. No file
  // is created or looked for, which lets tests list names that are missing, linked or outside the
  // audio folder.
  void add_entry(const std::string& file, Speaker speaker) {
    auto m = t.store().load_meeting(id);
    ASSERT_TRUE(m);
    auto audio = m->meeting.audio;
    audio.push_back({file, speaker, 0});
    ASSERT_TRUE(t.store().set_recording(id, false, audio));
  }

  // A voice pass that gives every other-people segment voice 1.
  void voices_succeed() {
    // Turns each segment into a record with the same times, speaker and text and an empty voice
    // vector. With nothing to compare, the grouping that follows puts them into one voice.
    services.voices = [this](const fs::path&, std::stop_token, const App&, const std::string&,
                             std::vector<Segment> segments, std::vector<TrackSource>) {
      // A plain counter: the tests read it only after the run has returned.
      ++voice_passes;
      std::vector<Stored> out;
      for (const auto& s : segments) out.push_back({s.start_ms, s.end_ms, s.speaker, s.text, ""});
      return Result<std::vector<Stored>, std::string>(out);
    };
  }

  Result<TranscribeResult, std::string> run() {
    return run_transcription(t.app, *t.state, id, params, services);
  }
  // Runs the job on another thread so that a test can act while it is under way. The async policy
  // is needed: a deferred call would not begin before get(), and waiting for the recognizer to
  // start would never end.
  std::future<Result<TranscribeResult, std::string>> start() {
    return std::async(std::launch::async, [this] { return run(); });
  }

  std::vector<std::string> progress() {
    std::vector<std::string> out;
    // Keeps the payloads in the order they were sent and skips events of other names.
    for (const auto& e : t.app->events()) {
      if (e.name == "dazo://progress") out.push_back(e.payload);
    }
    return out;
  }
  std::string file(const std::string& name) { return testing::read_bytes(meeting_dir() / name); }
};

TEST(Transcription, RefusalsRegisterNothing) {
  {
    Job j;
    j.add_track("me.wav", Speaker::me(), speech(1));
    (void)j.t.keys->remove("openrouter");
    // Both obstacles hold at once here, a running recording and a missing key, so the message
    // shows which is checked first. After the recording stops, the same call reports the key.
    j.t.start_recording(j.id);
    EXPECT_EQ(j.run().error(), "Сначала останови запись");  // before the key is looked at
    j.t.stop_recording();
    EXPECT_EQ(j.run().error(), "Не подключён ИИ: добавь ключ OpenRouter в настройках");
    EXPECT_FALSE(has_jobs(*j.t.state));
  }
  {
    Job j;
    j.add_track("me.wav", Speaker::me(), speech(1));
    // The job is held by hand until the end of the block, so run() finds the meeting busy.
    auto held = begin_job(*j.t.state, j.id);
    ASSERT_TRUE(held);
    EXPECT_EQ(j.run().error(), "Над этой записью уже идёт работа — дождись её или отмени");
  }
  {
    Job j;
    EXPECT_EQ(j.run().error(), "В этой встрече нет звука — запиши встречу или добавь аудиофайл");
    EXPECT_FALSE(has_jobs(*j.t.state));
    // The name climbs out of the audio folder. The run must refuse it before any sound reaches the
    // recognizer and must leave no job behind.
    j.add_entry("../note.md", Speaker::me());
    EXPECT_FALSE(j.run());
    EXPECT_FALSE(has_jobs(*j.t.state));
    EXPECT_EQ(j.recognizer->started().size(), 0u);
  }
}

TEST(Transcription, ALinkOnTheWayToATrackIsNoTrack) {
  // Each plants a link in the meeting, even to good speech elsewhere; none
  // of it may reach the speech service, nor a copy be written out there.
  const struct {
    const char* name;
    std::function<void(Job&, const fs::path& elsewhere)> plant;
  } cases[] = {
      {"at the track",
       [](Job& j, const fs::path& elsewhere) {
         fs::create_directories(j.audio_dir());
         // Both links lead to files that exist and can be read, so a refusal can come only from
         // the link itself and not from a missing target.
         fs::create_symlink(elsewhere / "audio" / "me.wav", j.audio_dir() / "me.wav");
         fs::create_symlink("/etc/passwd", j.audio_dir() / "others.m4a");
       }},
      {"at the audio folder",
       [](Job& j, const fs::path& elsewhere) {
         // The folder may not exist yet, which remove_all accepts; if it does, it has to make room
         // for the link.
         fs::remove_all(j.audio_dir());
         fs::create_directory_symlink(elsewhere / "audio", j.audio_dir());
       }},
      {"at the meeting folder",
       [](Job& j, const fs::path& elsewhere) {
         // The record is copied over first so that the meeting still loads through the link.
         // Without it the run would stop at the missing record and never get to the track.
         fs::copy(j.meeting_dir() / "meeting.json", elsewhere / "meeting.json");
         fs::remove_all(j.meeting_dir());
         fs::create_directory_symlink(elsewhere, j.meeting_dir());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    const fs::path elsewhere = j.t.root / "elsewhere";
    fs::create_directories(elsewhere / "audio");
    {
      auto w = WavWriter::create(elsewhere / "audio" / "me.wav");
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->append(speech(1)));
      ASSERT_TRUE(w->finalize());
    }
    testing::write_bytes(elsewhere / "audio" / "others.m4a", "not audio");
    // The entries are made before the link is planted, while the store still writes to the real
    // meeting folder.
    j.add_entry("me.wav", Speaker::me());
    j.add_entry("others.m4a", Speaker::others());
    c.plant(j, elsewhere);
    auto r = j.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "файл не открывается: это не обычный файл");
    EXPECT_EQ(j.recognizer->started().size(), 0u);
    // A converted copy is named after its track and put beside it, so through a linked folder it
    // would land here.
    EXPECT_FALSE(fs::exists(elsewhere / "audio" / "others.transcribe.wav"));
    EXPECT_FALSE(has_jobs(*j.t.state));
  }
}

TEST(Transcription, SectionEventsAndRecordsOfASuccessfulRun) {
  Job j;
  j.voices_succeed();
  j.add_track("me.wav", Speaker::me(), speech(1));
  j.add_track("others.wav", Speaker::others(), speech(2));
  auto r = j.run();
  ASSERT_TRUE(r) << r.error();
  // A full run: one chunk of mine and two of the others make the total of 3, no chunk fails and
  // the voice pass runs once.
  EXPECT_EQ(r->failed, 0u);
  EXPECT_EQ(r->last_error, std::nullopt);
  EXPECT_EQ(r->voices_error, std::nullopt);
  EXPECT_EQ(j.voice_passes, 1);
  EXPECT_EQ(j.file("note.md"), r->note);
  // Both tracks begin to speak at 1.5 s; my line comes first, and its time is cut to 00:00:01.
  EXPECT_NE(r->note.find("## Расшифровка\n\n**00:00:01 Я:** "), std::string::npos) << r->note;
  // Records without a voice vector all become the one voice.
  EXPECT_NE(r->note.find("Спикер 1:**"), std::string::npos) << r->note;
  EXPECT_EQ(r->voices, 1u);
  EXPECT_TRUE(fs::exists(j.meeting_dir() / "voices.json"));
  auto m = j.t.store().load_meeting(j.id);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->meeting.transcribed_at.has_value());
  auto events = j.progress();
  // One event announces the total before any chunk is done, then one follows for each of the 3
  // chunks.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0],
            R"({"meeting_id":")" + j.id + R"(","stage":"speech","done":0,"total":3,"lines":[]})");
  EXPECT_NE(events[3].find(R"("done":3,"total":3)"), std::string::npos);
  // At most four requests may be under way at a time; with three chunks this run stays below that
  // anyway.
  EXPECT_EQ(j.recognizer->max_in_flight() <= 4, true);
  EXPECT_FALSE(has_jobs(*j.t.state));
}

// Records of an earlier run must not outlive a run that writes its section
// without fresh ones: a regrouping would put the older transcript back.
TEST(Transcription, OldVoiceRecordsGoWhenThisRunHasNoFreshOnes) {
  {
    Job j;  // the build's voice pass: the model file is missing
    j.add_track("others.wav", Speaker::others(), speech(1));
    ASSERT_TRUE(
        j.t.store().save_voices(j.id, Voices{{{0, 1000, Speaker::others(), "старое", ""}}}));
    auto r = j.run();
    ASSERT_TRUE(r) << r.error();
    // A voice pass that fails for want of its model does not fail the job: the transcript is
    // written with the plain label of the others, and the reason comes back in voices_error.
    EXPECT_EQ(r->voices, 0u);
    EXPECT_EQ(r->voices_error, "модель голосов не найдена: " + j.t.state->voices_model.string());
    EXPECT_NE(r->note.find("Собеседники:** "), std::string::npos);
    EXPECT_FALSE(fs::exists(j.meeting_dir() / "voices.json"));
  }
  {
    Job j;  // only my voice: no pass at all
    j.voices_succeed();
    j.add_track("me.wav", Speaker::me(), speech(1));
    ASSERT_TRUE(
        j.t.store().save_voices(j.id, Voices{{{0, 1000, Speaker::others(), "старое", ""}}}));
    auto r = j.run();
    ASSERT_TRUE(r) << r.error();
    // With only my track there is nobody to tell apart, so the pass is skipped and that is no
    // error, yet the old records still go.
    EXPECT_EQ(j.voice_passes, 0);
    EXPECT_EQ(r->voices_error, std::nullopt);
    EXPECT_FALSE(fs::exists(j.meeting_dir() / "voices.json"));
  }
}

TEST(Transcription, NoSpeechWritesTheEmptySection) {
  Job j;
  Samples quiet;
  add_silence(quiet, 20);
  j.add_track("me.wav", Speaker::me(), quiet);
  auto r = j.run();
  ASSERT_TRUE(r) << r.error();
  // Silence is a valid result, not a failure: no chunks are found, the section says so, and the
  // only event is the opening one with a total of 0.
  EXPECT_EQ(r->note, "## Расшифровка\n\nРечи в записи не нашлось.\n");
  EXPECT_EQ(j.progress(),
            std::vector<std::string>{R"({"meeting_id":")" + j.id +
                                     R"(","stage":"speech","done":0,"total":0,"lines":[]})"});
  EXPECT_EQ(r->failed, 0u);
  EXPECT_EQ(r->voices, 0u);
  EXPECT_EQ(r->voices_error, std::nullopt);
}

TEST(Transcription, EveryChunkFailedWritesNothing) {
  Job j;
  j.voices_succeed();
  j.add_track("others.wav", Speaker::others(), speech(2));
  ASSERT_TRUE(j.t.store().save_voices(j.id, Voices{{{0, 1000, Speaker::others(), "старое", ""}}}));
  ASSERT_TRUE(j.t.store().write_note(j.id, "## Конспект\n\nтекст\n"));
  // Taken after all the setup, as the track and the note change these files; the comparisons below
  // then show what the run itself did.
  const std::string note = j.file("note.md"), record = j.file("meeting.json"),
                    voices = j.file("voices.json");
  // Every request gets the same error. With no text at all there is nothing worth writing, so the
  // service's message becomes the error of the run and the older note, record and voices stay byte
  // for byte.
  j.recognizer->script_all(Script::answer({err(std::string("Сервис недоступен"))}));
  auto r = j.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Сервис недоступен");
  EXPECT_EQ(j.voice_passes, 0);
  EXPECT_EQ(j.file("note.md"), note);
  EXPECT_EQ(j.file("meeting.json"), record);
  EXPECT_EQ(j.file("voices.json"), voices);
}

TEST(Transcription, CancellationRemovesTheCopiesAndWritesNothing) {
  Job j;
  j.voices_succeed();
  fs::create_directories(j.audio_dir());
  // An AAC file has to be converted before it can be cut into chunks, which gives the run a
  // temporary copy to clean up.
  ASSERT_TRUE(testing::ffmpeg("-f lavfi -i sine=frequency=300:duration=10 -c:a aac " +
                              (j.audio_dir() / "call.m4a").string()));
  j.add_entry("call.m4a", Speaker::unknown());
  // Read after add_entry, which itself rewrites the record.
  const std::string record = j.file("meeting.json");
  // Holds each request open, so the job stays in the middle of its work until it is cancelled.
  j.recognizer->script_all(Script::gate());
  auto run = j.start();
  // Once a request has started, the copy is written and the job is registered. Checking sooner
  // would race with the worker thread.
  ASSERT_TRUE(j.recognizer->wait_started(1));
  EXPECT_TRUE(fs::exists(j.audio_dir() / "call.transcribe.wav"));
  // A second run of the same meeting is refused and leaves the first alone.
  EXPECT_EQ(j.run().error(), "Над этой записью уже идёт работа — дождись её или отмени");
  EXPECT_TRUE(fs::exists(j.audio_dir() / "call.transcribe.wav"));
  cancel_job(*j.t.state, j.id);
  // Waits for the run to end, clean-up included; only then can the checks for missing files be
  // relied on.
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Расшифровка отменена");
  EXPECT_FALSE(fs::exists(j.audio_dir() / "call.transcribe.wav"));
  // No note and an empty note both count as nothing written.
  EXPECT_FALSE(fs::exists(j.meeting_dir() / "note.md") && !j.file("note.md").empty());
  EXPECT_EQ(j.file("meeting.json"), record);
  EXPECT_FALSE(has_jobs(*j.t.state));
  EXPECT_EQ(j.voice_passes, 0);
}

TEST(Transcription, ATrackThatCannotBeDecodedRemovesEarlierCopies) {
  Job j;
  fs::create_directories(j.audio_dir());
  // 44100 Hz stereo is not the form the job works on, so even this WAV gets a converted copy.
  ASSERT_TRUE(testing::run("sox -D -n -r 44100 -c 2 -b 16 " + (j.audio_dir() / "a.wav").string() +
                           " synth 2 sine 440"));
  // The order matters: the good track is listed first, so its copy already exists when the second
  // one fails to decode.
  j.add_entry("a.wav", Speaker::others());
  testing::write_bytes(j.audio_dir() / "b.mp3", std::string(3000, 'x'));
  j.add_entry("b.mp3", Speaker::unknown());
  auto r = j.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "формат не поддерживается — подойдут mp3, m4a, wav, aiff, flac, ogg");
  EXPECT_FALSE(fs::exists(j.audio_dir() / "a.transcribe.wav"));
  EXPECT_FALSE(has_jobs(*j.t.state));
}

TEST(Transcription, VoiceRecordsThatCannotBeSavedAreReported) {
  Job j;
  std::vector<Stored> given;
  j.services.voices = [&given](const fs::path&, std::stop_token, const App&, const std::string&,
                               std::vector<Segment> segments, std::vector<TrackSource>) {
    for (const auto& s : segments) given.push_back({s.start_ms, s.end_ms, s.speaker, s.text, ""});
    return Result<std::vector<Stored>, std::string>(given);
  };
  j.add_track("others.wav", Speaker::others(), speech(1));
  // A folder that is not empty stands where the records belong, and a file cannot replace it, so
  // saving them fails.
  fs::create_directories(j.meeting_dir() / "voices.json" / "x");
  auto r = j.run();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->voices_error.has_value());
  // rfind with position 0 asks whether the text starts with the prefix; what follows it depends on
  // the system.
  EXPECT_EQ(r->voices_error->rfind("файл встречи: ", 0), 0u) << *r->voices_error;
  // The transcript keeps the assigned speakers all the same.
  const auto assigned = assign_speakers(given, ClusterOptions{false, 0.0f, 0});
  // The test groups the same records itself and renders them, so the note must show the assigned
  // voices even though they could not be saved.
  EXPECT_EQ(r->note, render_transcript_markdown(assigned));
}

TEST(Transcription, AVoicePassThatIsCancelledOrFaultsEndsTheJob) {
  using Pass = std::function<Result<std::vector<Stored>, std::string>()>;
  const struct {
    const char* name;
    Pass pass;
    std::string error;
  } cases[] = {
      {"cancelled",
       [] {
         // Unlike a missing model, which only costs the voices, a cancellation reported by the
         // pass stops the job before the note is written.
         return Result<std::vector<Stored>, std::string>(err(std::string("Расшифровка отменена")));
       },
       "Расшифровка отменена"},
      {"the worker faults",
       []() -> Result<std::vector<Stored>, std::string> { throw std::runtime_error("boom"); },
       "background task `voices` failed: boom"},
  };
  for (const auto& c : cases) {
    Job j;
    j.services.voices = [&c](const fs::path&, std::stop_token, const App&, const std::string&,
                             std::vector<Segment>, std::vector<TrackSource>) { return c.pass(); };
    j.add_track("others.wav", Speaker::others(), speech(1));
    const std::string record = j.file("meeting.json");
    auto r = j.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(j.file("meeting.json"), record) << c.name;
    EXPECT_FALSE(fs::exists(j.meeting_dir() / "note.md") && !j.file("note.md").empty()) << c.name;
    EXPECT_FALSE(has_jobs(*j.t.state)) << c.name;
  }
}

// The record cannot take the transcription time: a failure, although the
// section was written.
TEST(Transcription, ARecordThatCannotBeMarkedFailsTheJob) {
  Job j;
  j.add_track("others.wav", Speaker::others(), speech(1));
  j.services.voices = [&j](const fs::path&, std::stop_token, const App&, const std::string&,
                           std::vector<Segment>, std::vector<TrackSource>) {
    // The pass runs after the record was first read and before it is marked, so breaking the file
    // here hits exactly that last step.
    testing::write_bytes(j.meeting_dir() / "meeting.json", "{");
    // This error alone would not fail the job, so the section is still written and the failure
    // below comes from the record.
    return Result<std::vector<Stored>, std::string>(err(std::string("нет модели")));
  };
  auto r = j.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("файл встречи повреждён: ", 0), 0u) << r.error();
  // The new section is in the note although the run reports an error: writing the note and marking
  // the record are separate steps, and the first is not undone.
  EXPECT_EQ(j.file("note.md").rfind("## Расшифровка\n\n**", 0), 0u);
  EXPECT_FALSE(has_jobs(*j.t.state));
}

}  // namespace
}  // namespace dazo
