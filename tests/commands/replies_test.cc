/*
 * Pins the exact text of the JSON replies that the commands send to the page. Values are filled in
 * by hand, passed through the serializers and compared as whole strings, so key order, spacing,
 * number form and escaping are all part of the contract. Meeting replies are checked against the
 * output of serialize_meeting instead of a literal, which ties the list and view forms to one
 * record writer. The last tests cover the text form of paths and the name of the running system.
 */
#include "app/commands/replies.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "app/lib/app_state.h"
#include "app/lib/build_info.h"
#include "app/openrouter/openrouter_client.h"

namespace dazo {
namespace {

TEST(Replies, ExactText) {
  Playback silent;
  silent.tracks = {{"/m/1/audio/me.wav", Speaker::me()}, {"/m/1/audio/x.mp3", Speaker::voice(2)}};
  silent.duration_ms = 61000;
  // The peaks are floats and must print as the shortest text that gives the same float: 1.5e-7f
  // widened to double first would show extra digits. Whole values keep their fraction, so 0 is
  // written as 0.0.
  silent.peaks = {0.0f, 1.0f, 0.25f, 1.5e-7f};

  TranscribeResult clean;
  TranscribeResult failing{"n", 2, "ошибка", 3, "нет модели"};

  SettingsView view;
  view.settings.storage_dir = "/data/m";
  // The view takes the key in its masked form and the serializer writes it unchanged, with the
  // ellipsis left as plain UTF-8.
  view.openrouter_key = "sk-or-v1…abcd";
  view.meetings_dir = "/data/m";
  view.default_meetings_dir = "/home/u/.local/share/org.zandrik.dazo/meetings";
  view.capture_supported = false;

  const struct {
    const char* name;
    std::string text;
    // The settings row pastes the default warning text in unescaped, so it holds only while that
    // text has no character that JSON must escape.
    std::string expected;
  } cases[] = {
      {"playback", serialize_reply(silent),
       R"({"tracks":[{"path":"/m/1/audio/me.wav","speaker":{"kind":"me"}},)"
       R"({"path":"/m/1/audio/x.mp3","speaker":{"kind":"voice","n":2}}],)"
       R"("duration_ms":61000,"peaks":[0.0,1.0,0.25,1.5e-7]})"},
      {"key without label or limits", serialize_key_info(KeyInfo{}),
       R"({"label":null,"limit_remaining":null,"usage":null,"is_free_tier":false})"},
      {"key with limits", serialize_key_info(KeyInfo{"ключ", 10.0, 0.25, true}),
       R"({"label":"ключ","limit_remaining":10.0,"usage":0.25,"is_free_tier":true})"},
      {"key with a large limit",
       serialize_key_info(
           KeyInfo{std::nullopt, 1e16, std::numeric_limits<double>::infinity(), false}),
       R"({"label":null,"limit_remaining":1e+16,"usage":null,"is_free_tier":false})"},
      {"empty playback", serialize_reply(Playback{}),
       R"({"tracks":[],"duration_ms":0,"peaks":[]})"},
      {"transcription, all recognised", serialize_reply(clean),
       R"({"note":"","failed":0,"last_error":null,"voices":0,"voices_error":null})"},
      {"transcription with failures", serialize_reply(failing),
       R"({"note":"n","failed":2,"last_error":"ошибка","voices":3,"voices_error":"нет модели"})"},
      {"regroup", serialize_reply(RegroupResult{"## Расшифровка\n", 4}),
       R"({"note":"## Расшифровка\n","voices":4})"},
      {"ai answer with escapes", serialize_reply(CommandResult{"a \"q\"\tb\nв\\/\x01", "Задачи"}),
       "{\"note\":\"a \\\"q\\\"\\tb\\nв\\\\/\\u0001\",\"heading\":\"Задачи\"}"},
      {"audio check", serialize_reply(AudioCheck{std::nullopt, std::nullopt, "linux"}),
       R"({"mic_error":null,"system_error":null,"os":"linux"})"},
      {"audio check with errors",
       serialize_audio_check(AudioCheck{"нет микрофона", "нет звука", "linux"}),
       R"({"mic_error":"нет микрофона","system_error":"нет звука","os":"linux"})"},
      {"settings view", serialize_reply(view),
       R"({"settings":{"ai_model":"anthropic/claude-opus-5.5","stt_model":"openai/whisper-large-v3",)"
       R"("language":"ru","warning_text":")" +
           Settings{}.warning_text +
           R"(","storage_dir":"/data/m"},"openrouter_key":"sk-or-v1…abcd","meetings_dir":"/data/m",)"
           R"("default_meetings_dir":"/home/u/.local/share/org.zandrik.dazo/meetings",)"
           R"("capture_supported":false})"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share one comparison line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(Replies, NonFinitePeaksAreNull) {
  Playback p;
  // JSON has no spelling for NaN or infinity. Writing null keeps the array at its length, so the
  // other peaks would stay at their positions.
  p.peaks = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  EXPECT_EQ(serialize_reply(p), R"({"tracks":[],"duration_ms":0,"peaks":[null,null]})");
}

TEST(Replies, MeetingFormsShareTheRecordWriter) {
  Meeting m;
  m.id = "20260102-030405";
  m.title = "Встреча";
  m.created_at = DateTime::from_unix(1767312245);
  m.updated_at = m.created_at;
  m.markers = {{1500, "важно"}};
  // Used as a building block for the replies below, so the test does not depend on the local zone
  // in which the times are written.
  std::string record = serialize_meeting(m);
  EXPECT_EQ(serialize_meeting_reply(m), record);
  EXPECT_EQ(serialize_reply(std::vector<Meeting>{m, m}), "[" + record + "," + record + "]");
  EXPECT_EQ(serialize_reply(std::vector<Meeting>{}), "[]");
  EXPECT_EQ(serialize_reply(MeetingView{m, "## A\n", true}),
            R"({"meeting":)" + record + R"(,"note":"## A\n","voices":true})");
  // A record in a reply stays on one line.
  EXPECT_EQ(record.find('\n'), std::string::npos);
}

TEST(Replies, RecorderStatusWithoutComputerSound) {
  // The recorder pointer is null here: the status must still be written, with position 0 and not
  // paused.
  Recording r{"20260101-000000", nullptr, "звук компьютера недоступен", DateTime::from_unix(0)};
  std::string text = serialize_recorder_status(r);
  // The start time goes through to_rfc3339 because its text depends on the zone of the machine
  // running the test.
  EXPECT_EQ(
      text,
      R"({"meeting_id":"20260101-000000","started_at":")" + DateTime::from_unix(0).to_rfc3339() +
          R"(","paused":false,"system":false,"system_error":"звук компьютера недоступен","position_ms":0})");
}

TEST(Replies, PathTextReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(path_text("/дом/встречи"), "/дом/встречи");
  // Neither 0xff nor 0xfe can begin a UTF-8 sequence, so each gets its own U+FFFD, the bytes EF BF
  // BD.
  EXPECT_EQ(path_text("/a\xff\xfe/b"), "/a\xEF\xBF\xBD\xEF\xBF\xBD/b");
  EXPECT_EQ(path_text("/a\xD0"), "/a\xEF\xBF\xBD");          // a cut two-byte sequence
  EXPECT_EQ(path_text("/a\xE2\x82/b"), "/a\xEF\xBF\xBD/b");  // one mark for a cut sequence
}

// The page words its hints for the system it runs on: the name must be the
// running kernel's, not whatever the build was told.
TEST(Replies, PlatformNamesTheRunningSystem) {
  utsname system{};
  ASSERT_EQ(::uname(&system), 0);
  std::string running = system.sysname;
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(running.begin(), running.end(), running.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The macOS kernel reports itself as Darwin, while the page is given the name macos.
  if (running == "darwin") running = "macos";
  EXPECT_EQ(kPlatformOs, running);
  EXPECT_EQ(AudioCheck{}.os, running);
  const json::Value check = *json::parse(serialize_audio_check(AudioCheck{}));
  EXPECT_EQ(check.find("os")->string, running);
}

}  // namespace
}  // namespace dazo
