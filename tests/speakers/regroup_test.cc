#include "app/speakers/regroup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/commands/job_registry.h"
#include "app/speakers/voice_pass.h"
#include "tests/commands/test_state.h"
#include "tests/speakers/fakes.h"

namespace dazo {
namespace {

using testing::record;
using testing::voice_of;

class Regroup : public ::testing::Test {
 protected:
  void SetUp() override {
    id = t.make_meeting().id;
    ASSERT_TRUE(t.store().write_note(id, "## Конспект\n\nитоги\n\n## Расшифровка\n\nстарое\n"));
  }
  void save(std::vector<Stored> records) {
    ASSERT_TRUE(t.store().save_voices(id, Voices{std::move(records)}));
  }
  // Three voices taking turns, and the user.
  std::vector<Stored> three() {
    std::vector<Stored> r;
    for (std::uint64_t k = 0; k < 9; ++k) {
      r.push_back(record(Speaker::others(), k * 3000, k * 3000 + 2500, voice_of(k % 3),
                         "реплика " + std::to_string(k)));
    }
    r.push_back(record(Speaker::me(), 1000, 2000, "", "моё"));
    return r;
  }
  std::string args(const std::string& count) {
    return R"({"id":")" + id + R"(")" + (count.empty() ? "" : R"(,"count":)" + count) + "}";
  }
  testing::TestState t;
  std::string id;
};

TEST_F(Regroup, CountsAndTheAutomaticRule) {
  save(three());
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 3}, {"null", 3}, {"0", 3}, {"1", 1}, {"2", 2}, {"3", 3}, {"50", 3},
  };
  for (const auto& [count, voices] : cases) {
    auto reply = t.call("regroup_speakers", args(count));
    ASSERT_TRUE(reply) << count << ": " << reply.error();
    auto v = json::parse(*reply);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->members[1].first, "voices");
    EXPECT_EQ(v->members[1].second.number, static_cast<double>(voices)) << count;
    const std::string& note = v->members[0].second.string;
    EXPECT_EQ(note, t.store().load_meeting(id)->note);
    EXPECT_NE(note.find("## Конспект\n\nитоги"), std::string::npos);
    EXPECT_EQ(note.find("старое"), std::string::npos);
    EXPECT_NE(note.find("Спикер " + std::to_string(voices) + ":**"), std::string::npos);
    EXPECT_EQ(note.find("Спикер " + std::to_string(voices + 1) + ":**"), std::string::npos);
    EXPECT_NE(note.find("**00:00:01 Я:** моё"), std::string::npos);
  }
}

// The automatic rule merges while the best similarity after centring is not
// negative. Utterances 0 and 2 are only 0.018 alike after centring (1 and 3:
// 0.265), so they are one voice; a threshold of 0.1 would keep them apart.
TEST_F(Regroup, TheAutomaticRuleMergesDownToAnyNonNegativeSimilarity) {
  const std::vector<float> vectors[] = {{-2, 0, -3}, {2, -3, 0}, {-2, 3, 1}, {1, -1, -3}};
  std::vector<Stored> records;
  for (std::uint64_t k = 0; k < 4; ++k) {
    records.push_back(record(Speaker::others(), k * 3000, k * 3000 + 2000, voice_text(vectors[k]),
                             "реплика " + std::to_string(k)));
  }
  save(records);
  const struct {
    std::string count;
    std::vector<int> speakers;  // of the four utterances, in order
  } cases[] = {
      {"", {1, 2, 1, 2}},
      {"null", {1, 2, 1, 2}},
      {"0", {1, 2, 1, 2}},
      {"3", {1, 2, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto reply = t.call("regroup_speakers", args(c.count));
    ASSERT_TRUE(reply) << reply.error();
    auto v = json::parse(*reply);
    ASSERT_TRUE(v);
    const std::string& note = v->members[0].second.string;
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_NE(
          note.find("Спикер " + std::to_string(c.speakers[k]) + ":** реплика " + std::to_string(k)),
          std::string::npos)
          << note;
    }
    EXPECT_EQ(v->members[1].second.number,
              static_cast<double>(*std::max_element(c.speakers.begin(), c.speakers.end())));
  }
}

TEST_F(Regroup, OnlyMyRecordsRebuildTheTranscriptWithNoVoices) {
  save({record(Speaker::me(), 0, 1000, "", "раз"), record(Speaker::me(), 9000, 9500, "", "два")});
  auto reply = t.call("regroup_speakers", args(""));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"note":"## Конспект\n\nитоги\n\n## Расшифровка\n\n**00:00:00 Я:** раз\n\n)"
                    R"(**00:00:09 Я:** два\n","voices":0})");
}

TEST_F(Regroup, RefusalsLeaveTheNoteAlone) {
  const std::string before = t.store().load_meeting(id)->note;
  // never transcribed with a voice pass, a corrupt file, an unknown id
  EXPECT_EQ(t.call("regroup_speakers", args("")).error(), kNoVoiceData);
  testing::TestState::write(t.root / "data/meetings" / id / "voices.json", "{oops");
  EXPECT_EQ(t.call("regroup_speakers", args("")).error(), kNoVoiceData);
  EXPECT_EQ(t.call("regroup_speakers", R"({"id":"20990101-000000"})").error(), kNoVoiceData);
  EXPECT_EQ(t.call("regroup_speakers", R"({"id":"../x"})").error(), kNoVoiceData);
  // malformed count
  EXPECT_EQ(t.call("regroup_speakers", args("-1"))
                .error()
                .rfind("invalid args `count` for command `regroup_speakers`: ", 0),
            0u);
  // While a transcription (or any job) of the meeting runs, its new section
  // must not be written over with the records of the one before.
  save(three());
  {
    auto job = begin_job(*t.state, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(t.call("regroup_speakers", args("")).error(), kJobBusy);
  }
  EXPECT_EQ(t.store().load_meeting(id)->note, before);
  // Once the job has ended, regrouping works and leaves no registration behind.
  EXPECT_TRUE(t.call("regroup_speakers", args("")));
  EXPECT_FALSE(has_jobs(*t.state));
}

}  // namespace
}  // namespace dazo
