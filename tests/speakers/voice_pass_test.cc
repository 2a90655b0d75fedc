/*
 * Tests for the pass that turns transcript segments into voice vectors: which segments qualify,
 * which stretch of audio is used, how a vector is written as text, then the whole pass and the
 * worker that loads the model for it. The plain rules are checked against tables and need no
 * model. The fixture tests synthesise a conversation of two voices, serve it from in-memory tracks
 * and run the real model over it, while a recording app collects the progress events that are
 * compared with the expected ones.
 */
#include "app/speakers/voice_pass.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/lib/recording_app.h"
#include "app/speakers/speakers.h"
#include "tests/speakers/fakes.h"
#include "tests/support/failing_model.h"
#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"

namespace dazo {
namespace {

using testing::MemorySource;

// The text comes last here so that it can default, while Segment itself takes it second, before
// the times.
Segment seg(Speaker s, std::uint64_t start, std::uint64_t end, std::string text = "слова") {
  return {s, std::move(text), start, end};
}

std::string progress(std::uint64_t done, std::uint64_t total) {
  return serialize_progress({"m1", "voices", done, total, {}});
}

// The placeholder is matched exactly: with one space added it counts as ordinary text and the
// segment is embedded. Me and a segment that already has a numbered voice are left out even with
// real text.
TEST(VoicePass, WhoIsEmbedded) {
  const std::pair<Segment, bool> cases[] = {
      {seg(Speaker::others(), 0, 1000), true},
      {seg(Speaker::unknown(), 0, 1000), true},
      {seg(Speaker::me(), 0, 1000), false},
      {seg(Speaker::voice(1), 0, 1000), false},
      {seg(Speaker::others(), 0, 1000, std::string(kPlaceholderText)), false},
      {seg(Speaker::unknown(), 0, 1000, std::string(kPlaceholderText) + " "), true},
  };
  for (const auto& [s, eligible] : cases) EXPECT_EQ(voice_eligible(s), eligible) << s.text;
}

// Segments are in milliseconds and windows in samples, 16 to a millisecond. From 1000 to 31000 the
// length is 30000, the surplus over 12000 is 18000 and half of it 9000, so the window starts at
// 10000 ms, which is sample 160000, and holds 12000 * 16 = 192000.
TEST(VoicePass, WindowsOfAtMostTheMiddleTwelveSeconds) {
  struct Case {
    // Unsigned, so for the reversed case end minus start would wrap to a huge length unless the
    // order is checked first.
    std::uint64_t start_ms, end_ms;
    VoiceWindow window;
  };
  const Case cases[] = {
      {1000, 1499, {0, 0}},             // 499 ms: no vector
      {1000, 1500, {16000, 8000}},      // 500 ms: embedded
      {1000, 13000, {16000, 192000}},   // 12000 ms from its start
      {1000, 13001, {16000, 192000}},   // (12001 - 12000) / 2 = 0
      {1000, 13003, {16016, 192000}},   // 1 ms in
      {1000, 31000, {160000, 192000}},  // 30 s: from 9 s in
      {5000, 1000, {0, 0}},             // ends before it starts
  };
  for (const auto& c : cases) {
    auto w = voice_window(seg(Speaker::others(), c.start_ms, c.end_ms));
    EXPECT_EQ(w.start, c.window.start) << c.start_ms << "-" << c.end_ms;
    EXPECT_EQ(w.count, c.window.count) << c.start_ms << "-" << c.end_ms;
  }
}

TEST(VoicePass, VoiceTextIsBase64OfLittleEndianFloats) {
  // 1.0f is 0x3F800000, stored low byte first as 00 00 80 3F.
  EXPECT_EQ(voice_text(std::vector<float>{1.0f}), "AACAPw==");
  EXPECT_EQ(voice_text({}), "");
  // 192 divides by three, so the text is 192 / 3 * 4 = 256 characters with no padding.
  EXPECT_EQ(voice_text(std::vector<float>(48, 0.5f)).size(), 256u);  // 192 bytes
}

class VoicePassWithModel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing::conversation({"espeak:en+m2", "espeak:en+f2"}, 4, dir.path());
    ASSERT_TRUE(c);
    talk = *c;
    other = std::make_shared<MemorySource>(talk.audio);
    // Me gets one second of silence and the unknown speaker the conversation. Others has no
    // source, which the first test below relies on.
    sources = {{Speaker::me(), std::make_shared<MemorySource>(Samples(16000, 0))},
               {Speaker::unknown(), other}};
  }
  testing::TempDir dir;
  testing::Conversation talk;
  // The same object that `sources` holds, kept here so that a test can make its reads fail later.
  std::shared_ptr<MemorySource> other;
  std::vector<TrackSource> sources;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
};

TEST_F(VoicePassWithModel, OneRecordPerSegmentAndAVoiceForEveryEligibleOne) {
  auto extractor = new_voice_extractor(DAZO_VOICES_MODEL, 2);
  ASSERT_TRUE(extractor);
  const std::uint64_t end = talk.audio.size() / 16;
  std::vector<Segment> segments = {seg(Speaker::me(), 0, 900)};
  for (const auto& t : talk.turns)
    segments.push_back(seg(Speaker::unknown(), t.start_ms, t.end_ms));
  // 399 ms is under the 500 ms minimum, yet the segment is eligible and counts towards the
  // progress total.
  segments.push_back(seg(Speaker::unknown(), 100, 499));  // too short
  segments.push_back(seg(Speaker::unknown(), 100, 5000, std::string(kPlaceholderText)));
  segments.push_back(seg(Speaker::others(), 100, 5000));               // no such track
  // By its times it lasts 3300 ms and passes the length rule, but only 300 ms of audio exist, so
  // it ends up without a vector.
  segments.push_back(seg(Speaker::unknown(), end - 300, end + 3000));  // read comes back short
  auto records = embed_segments(segments, sources, *extractor, {}, app, "m1");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ((*records)[i].track, segments[i].speaker);
    EXPECT_EQ((*records)[i].text, segments[i].text);
    EXPECT_EQ((*records)[i].start_ms, segments[i].start_ms);
    EXPECT_EQ((*records)[i].end_ms, segments[i].end_ms);
    // Index 0 is the Me segment, so the turns take 1 to turns.size(); whatever follows them must
    // have an empty voice.
    const bool turn = i >= 1 && i <= talk.turns.size();
    EXPECT_EQ(decode_voice((*records)[i].voice).size(), turn ? 48u : 0u) << i;
  }
  // Eligible: the turns, the short one, the Others one and the last one.
  const std::uint64_t total = talk.turns.size() + 3;
  auto events = app->events();
  // One event goes out before any work and one after each eligible segment, whether or not it got
  // a vector.
  ASSERT_EQ(events.size(), total + 1);
  for (std::uint64_t k = 0; k <= total; ++k) {
    EXPECT_EQ(events[k].name, "dazo://progress");
    EXPECT_EQ(events[k].payload, progress(k, total));
  }
  // The two voices take turns.
  auto assigned = assign_speakers(*records, {});
  for (std::size_t k = 0; k < talk.turns.size(); ++k) {
    EXPECT_EQ(assigned[k + 1].speaker, Speaker::voice(1 + k % 2)) << k;
  }
}

TEST_F(VoicePassWithModel, CancelledBeforeTheFirstEligibleSegment) {
  auto extractor = new_voice_extractor(DAZO_VOICES_MODEL, 1);
  ASSERT_TRUE(extractor);
  std::stop_source stop;
  stop.request_stop();
  // The Me segment is not eligible, so the total is 1. The opening event is sent even though the
  // stop was requested beforehand.
  auto r = embed_segments({seg(Speaker::me(), 0, 900), seg(Speaker::unknown(), 0, 2000)}, sources,
                          *extractor, stop.get_token(), app, "m1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().why, PassStop::Why::Cancelled);
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].payload, progress(0, 1));
}

TEST_F(VoicePassWithModel, WorkerTexts) {
  const std::vector<Segment> one = {seg(Speaker::unknown(), 0, 2000)};
  // The missing file is noticed before the pass starts, so not even the opening event is sent.
  auto missing = run_voices_worker(dir / "none.onnx", {}, app, "m1", one, sources);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "модель голосов не найдена: " + (dir / "none.onnx").string());
  EXPECT_TRUE(app->events().empty());

  std::stop_source stop;
  stop.request_stop();
  auto cancelled = run_voices_worker(DAZO_VOICES_MODEL, stop.get_token(), app, "m1", one, sources);
  EXPECT_EQ(cancelled.error(), "Расшифровка отменена");

  // A model that loads and fails on its first embedding: reported as one
  // that does not load.
  std::ofstream(dir / "fails.onnx", std::ios::binary)
      << testing::model_failing_on_compute(DAZO_VOICES_MODEL);
  // The stream that wrote this model was a temporary, closed at the end of its statement, so the
  // file is complete by now.
  auto failing = run_voices_worker(dir / "fails.onnx", {}, app, "m1", one, sources);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "модель голосов не загрузилась: " + (dir / "fails.onnx").string());

  other->fail_reads = true;
  auto unreadable = run_voices_worker(DAZO_VOICES_MODEL, {}, app, "m1", one, sources);
  EXPECT_EQ(unreadable.error(), "Не читается звук: Input/output error");

  // Every placeholder: nothing to embed, the first event still goes out.
  app = std::make_shared<RecordingApp>();
  auto none =
      run_voices_worker(DAZO_VOICES_MODEL, {}, app, "m1",
                        {seg(Speaker::unknown(), 0, 5000, std::string(kPlaceholderText))}, sources);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)[0].voice, "");
  // Counted on a fresh app, since the earlier runs reported to the previous one.
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].payload, progress(0, 0));
}

TEST(VoicePass, ThreadsFollowTheMachine) { EXPECT_GE(available_threads(), 1u); }

}  // namespace
}  // namespace dazo
