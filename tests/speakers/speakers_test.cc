/*
 * Checks how voice texts become vectors and how records become numbered speakers, using hand-made
 * records instead of audio or a model. The vectors point in orthogonal directions with at most a
 * slight wobble, so which records belong together is plain from the test data. Decoding comes
 * first because grouping depends on it: a record whose text yields no vector must still get a
 * speaker.
 */
#include "app/speakers/speakers.h"

#include <gtest/gtest.h>

#include "app/speakers/voice_pass.h"
#include "core/base64.h"
#include "tests/speakers/fakes.h"

namespace dazo {
namespace {

using testing::record;
using testing::voice_of;

TEST(DecodeVoice, WholeLittleEndianFloatsOfCanonicalBase64) {
  // Float 1.0 is the bytes 00 00 80 3F. One to three bytes after a whole float are ignored, while
  // fewer than four bytes in all, or malformed text, give an empty vector. The explicit string
  // lengths keep the zero bytes, at which a plain literal would stop.
  const std::pair<std::string, std::vector<float>> cases[] = {
      {voice_text(std::vector<float>{1.5f, -2.0f}), {1.5f, -2.0f}},
      {"AACAPw==", {1.0f}},
      {base64_encode(std::string("\0\0\x80\x3f\x01", 5)), {1.0f}},
      {base64_encode(std::string("\0\0\x80\x3f\x01\x02", 6)), {1.0f}},
      {base64_encode(std::string("\0\0\x80\x3f\x01\x02\x03", 7)), {1.0f}},
      {base64_encode(std::string("\0\0\x80", 3)), {}},
      {base64_encode("a"), {}},
      {"", {}},
      {"AACAPw=", {}},
      {"AACAPx==", {}},  // bits after the last byte
      {"AAC*Pw==", {}},
  };
  for (const auto& [text, vector] : cases) EXPECT_EQ(decode_voice(text), vector) << text;
}

TEST(AssignSpeakers, OnlyOtherPeopleAreNumberedInOrderOfFirstAppearance) {
  // Numbers follow first appearance, not direction: direction 1 is heard first and becomes voice
  // 1, direction 0 becomes voice 2. The record at 4000 has no vector and takes voice 2 from the
  // one before it.
  const std::vector<Stored> stored = {
      record(Speaker::unknown(), 0, 2000, voice_of(1)),    // voice 1
      record(Speaker::me(), 1000, 3000, ""),               // stays
      record(Speaker::others(), 2000, 4000, voice_of(0)),  // voice 2
      record(Speaker::others(), 4000, 4300, ""),           // no vector: the one before
      record(Speaker::unknown(), 5000, 7000, voice_of(1, 0.1f)),
      record(Speaker::me(), 6000, 9000, voice_of(0)),  // Me takes no part
      record(Speaker::others(), 8000, 10000, voice_of(0, 0.1f)),
      record(Speaker::voice(7), 9000, 11000, voice_of(2)),  // neither
  };
  auto segments = assign_speakers(stored, {});
  ASSERT_EQ(segments.size(), stored.size());
  const Speaker expected[] = {Speaker::voice(1), Speaker::me(),     Speaker::voice(2),
                              Speaker::voice(2), Speaker::voice(1), Speaker::me(),
                              Speaker::voice(2), Speaker::voice(7)};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].speaker, expected[i]) << i;
    EXPECT_EQ(segments[i].text, stored[i].text);
    EXPECT_EQ(segments[i].start_ms, stored[i].start_ms);
    EXPECT_EQ(segments[i].end_ms, stored[i].end_ms);
  }
  // This is the largest number present, not a count: the voice 7 set beforehand passes through and
  // outranks voices 1 and 2.
  EXPECT_EQ(highest_voice(segments), 7u);
  EXPECT_EQ(highest_voice(assign_speakers(stored, {true, 0.0f, 1})), 7u);
  // Limited to one voice, the numbered records all fold into voice 1, and the preset 7 is still
  // left as it was.
  for (const auto& s : assign_speakers(stored, {true, 0.0f, 1})) {
    if (s.speaker.kind == Speaker::Kind::Voice && s.speaker.n != 7) {
      EXPECT_EQ(s.speaker.n, 1u);
    }
  }
}

TEST(AssignSpeakers, EdgeLists) {
  EXPECT_TRUE(assign_speakers({}, {}).empty());
  // The second record ends before it starts and must still come through.
  std::vector<Stored> mine = {record(Speaker::me(), 0, 1000, ""),
                              record(Speaker::me(), 2000, 1000, "x")};
  auto same = assign_speakers(mine, {});
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].speaker, Speaker::me());
  EXPECT_EQ(highest_voice(same), 0u);
  // No usable vector at all: everyone else is voice 1.
  std::vector<Stored> blind = {record(Speaker::others(), 0, 1000, ""),
                               record(Speaker::unknown(), 0, 1000, "????")};
  for (const auto& s : assign_speakers(blind, {})) EXPECT_EQ(s.speaker, Speaker::voice(1));
}

TEST(AssignSpeakers, WeightsAreSecondsOfTheRecord) {
  EXPECT_EQ(segment_weight(record(Speaker::others(), 1000, 2500, "")), 1.5f);
  EXPECT_EQ(segment_weight(record(Speaker::others(), 2000, 1000, "")), 0.0f);
  // 16777217 is 2^24 + 1, which a float cannot hold. It rounds to 16777216 before the division by
  // 1000, hence 16777.216. In the case above, an end before the start weighs 0 instead of wrapping
  // round.
  EXPECT_EQ(segment_weight(record(Speaker::others(), 0, 16777217, "")), 16777.216f);
}

}  // namespace
}  // namespace dazo
