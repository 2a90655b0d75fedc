// Speaker separation end to end: imported audio of voices taking turns goes
// through the real transcription job, voice pass, model and assignment, with
// only the speech-to-text service replaced.
#include <gtest/gtest.h>

#include <set>

#include "app/commands/media_commands.h"
#include "app/transcribe/job.h"
#include "tests/commands/test_state.h"
#include "tests/support/failing_model.h"
#include "tests/support/speech.h"

namespace dazo {
namespace {

// Answers with one segment per stretch of sound, split at pauses of 300 ms.
class PauseSplittingRecognizer final : public Recognizer {
 public:
  // Works frame by frame on the loudest sample. `start` is empty between segments and set while
  // one is open, and `last_loud` is the end of the latest loud frame. A segment therefore ends
  // where its sound ends, not where the pause was noticed.
  Result<std::vector<RecognizedSegment>, std::string> recognize(std::string wav,
                                                                std::stop_token) const override {
    constexpr std::size_t kFrame = 320;  // 20 ms
    // Two bytes make one sample, so an odd byte at the end is dropped by the division. The size is
    // unsigned, so `wav` must hold at least the header.
    const std::size_t n = (wav.size() - kWavHeaderBytes) / 2;
    std::vector<RecognizedSegment> out;
    std::optional<std::uint64_t> start;
    std::uint64_t last_loud = 0;
    for (std::size_t f = 0; f * kFrame < n; ++f) {
      std::int64_t peak = 0;
      for (std::size_t i = f * kFrame; i < std::min(n, (f + 1) * kFrame); ++i) {
        auto lo = static_cast<unsigned char>(wav[kWavHeaderBytes + 2 * i]);
        auto hi = static_cast<unsigned char>(wav[kWavHeaderBytes + 2 * i + 1]);
        // The bytes are joined low first, and the cast to 16 bits restores the sign before the
        // absolute value is taken. Bytes 0C FE make -500, whose peak of 500 still counts as quiet
        // because the test is strictly above 500.
        peak = std::max<std::int64_t>(peak, std::abs(static_cast<std::int16_t>(lo | hi << 8)));
      }
      const std::uint64_t ms = f * 20;
      if (peak > 500) {
        if (!start) start = ms;
        last_loud = ms + 20;
      } else if (start && ms - last_loud >= 300) {
        // With sound from 0 to 200 ms, the quiet frame at 480 ms changes nothing (280 ms), and the
        // one at 500 ms closes the segment as 0 to 200. Sound coming back before that extends the
        // open segment instead.
        out.push_back({"реплика", *start, last_loud});
        start.reset();
      }
    }
    // Sound that lasts to the end, or stops less than 300 ms before it, has met no closing pause
    // and is emitted here.
    if (start) out.push_back({"реплика", *start, last_loud});
    return out;
  }
};

// Starts from the default services, so everything but the recognizer stays as the job normally has
// it.
TranscribeServices scripted() {
  TranscribeServices s = default_transcribe_services();
  s.recognizer = [](std::string, const Settings&) {
    return std::make_shared<const PauseSplittingRecognizer>();
  };
  return s;
}

// Cuts each label at its next colon, so "Спикер 2:** реплика" gives "Спикер 2". The set folds
// repeats, which lets a test compare exactly which speakers occur.
std::set<std::string> labels_in(const std::string& note) {
  std::set<std::string> found;
  for (std::size_t at = note.find("Спикер "); at != std::string::npos;
       at = note.find("Спикер ", at + 1)) {
    found.insert(note.substr(at, note.find(':', at) - at));
  }
  return found;
}

// The voices taking `turns` turns, imported as a new meeting, with a key stored.
Result<Meeting, std::string> import_talk(testing::TestState& t,
                                         const std::vector<std::string>& voices,
                                         std::size_t turns) {
  if (!t.keys->set("openrouter", "sk-or-test")) return err(std::string("no key stored"));
  auto talk = testing::conversation(voices, turns, t.temp.path());
  if (!talk) return err(std::string("no speech made"));
  auto writer = WavWriter::create(t.temp / "import.wav");
  // The order matters: nothing is appended unless the writer was created, and the file is
  // finalized before `add_audio` is given its path.
  if (!writer || !writer->append(talk->audio) || !writer->finalize()) {
    return err(std::string("import.wav not written"));
  }
  return add_audio(*t.state, t.temp / "import.wav");
}

TEST(SpeakerSeparation, VoicesTakingTurnsInAnImportComeOutAsThatManySpeakers) {
  const std::vector<std::string> voices = {"espeak:en+m2", "espeak:en+f2", "espeak:en+david"};
  // Each round takes the first k voices and 4 * k turns, on a fresh state so that no meeting
  // carries over.
  for (std::size_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    testing::TestState t;
    t.state->voices_model = DAZO_VOICES_MODEL;
    auto meeting = import_talk(t, {voices.begin(), voices.begin() + static_cast<long>(k)}, 4 * k);
    ASSERT_TRUE(meeting) << meeting.error();

    auto result = run_transcription(t.app, *t.state, meeting->id, {}, scripted());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->voices_error, std::nullopt);
    EXPECT_EQ(result->voices, k);
    std::set<std::string> expected;
    for (std::size_t n = 1; n <= k; ++n) expected.insert("Спикер " + std::to_string(n));
    // Comparing whole sets catches a missing speaker as well as an extra one or a gap in the
    // numbers.
    EXPECT_EQ(labels_in(result->note), expected);

    // Regrouping into one speaker, then back by the automatic rule.
    auto one = t.call("regroup_speakers", R"({"id":")" + meeting->id + R"(","count":1})");
    ASSERT_TRUE(one);
    // The closing brace pins the whole number: without it, a count of 10 would match too.
    EXPECT_NE(one->find(R"("voices":1})"), std::string::npos);
    auto back = t.call("regroup_speakers", R"({"id":")" + meeting->id + R"("})");
    ASSERT_TRUE(back);
    // Getting k again shows that regrouping into one speaker does not use up the saved voices.
    EXPECT_NE(back->find(R"("voices":)" + std::to_string(k) + "}"), std::string::npos);
  }
}

// A model that loads and fails on its first embedding fails the voice pass
// only: the recognised text stays, with the track's speaker.
TEST(SpeakerSeparation, AModelThatFailsWhileItRunsKeepsTheTrackSpeakers) {
  testing::TestState t;
  t.state->voices_model = t.temp / "voices.onnx";
  testing::TestState::write(t.state->voices_model,
                            testing::model_failing_on_compute(DAZO_VOICES_MODEL));
  auto meeting = import_talk(t, {"espeak:en+m2", "espeak:en+f2"}, 4);
  ASSERT_TRUE(meeting) << meeting.error();

  auto result = run_transcription(t.app, *t.state, meeting->id, {}, scripted());
  ASSERT_TRUE(result) << result.error();
  // The failure comes at the first embedding, yet it is reported with the same text as a model
  // that did not load, path included.
  EXPECT_EQ(result->voices_error,
            "модель голосов не загрузилась: " + t.state->voices_model.string());
  // No voices are counted although the note does show "Спикер 1": that label comes from the track,
  // not from telling voices apart.
  EXPECT_EQ(result->voices, 0u);
  EXPECT_EQ(result->failed, 0u);
  EXPECT_NE(result->note.find("Спикер 1:** реплика"), std::string::npos) << result->note;
  EXPECT_EQ(labels_in(result->note), std::set<std::string>{"Спикер 1"});
  // A failed pass saves no voice records with the meeting.
  EXPECT_FALSE(t.store().load_meeting(meeting->id)->voices);
}

}  // namespace
}  // namespace dazo
