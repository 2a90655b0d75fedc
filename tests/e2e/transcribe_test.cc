// A transcription end to end: espeak-ng speech imported through dazo-driver,
// recognised by dazo-fake-openrouter on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/transcribe/prepare.h"
#include "app/transcribe/transcript.h"  // format_clock
#include "core/json.h"
#include "tests/audio/fixtures.h"
#include "tests/e2e/driver_process.h"
#include "tests/e2e/fake_server_process.h"
#include "tests/support/temp_dir.h"

namespace dazo {
namespace {

namespace fs = std::filesystem;
using testing::Driver;
using testing::FakeServerProcess;
using testing::kKeyRoute;

// Two long sentences with a pause between them, as an imported file.
fs::path make_speech(const fs::path& dir) {
  // Sentence a gets 1 s of silence before it and 2 s after, then b is appended with 1 s at its
  // end, so the pause between them is at least 2 s. The paths go into the commands between single
  // quotes, so dir must not contain one.
  const std::string a = (dir / "a.wav").native(), b = (dir / "b.wav").native();
  const fs::path out = dir / "Созвон.wav";
  EXPECT_TRUE(testing::run("espeak-ng -v ru -w '" + a +
                           "' 'Сегодня мы обсуждаем план работ на следующий квартал, распределяем "
                           "задачи между командами и договариваемся о сроках.'"));
  EXPECT_TRUE(testing::run("espeak-ng -v ru -w '" + b +
                           "' 'Второй вопрос касается бюджета, найма новых сотрудников и закупки "
                           "оборудования для лаборатории в этом году.'"));
  EXPECT_TRUE(testing::run("sox -D '" + a + "' '" + a + ".pad.wav' pad 1 2"));
  // The file is 44.1 kHz while chunks are counted at 16 samples per ms, so the import has to
  // resample it too.
  EXPECT_TRUE(testing::run("sox -D '" + a + ".pad.wav' '" + b + "' '" + out.native() +
                           "' pad 0 1 rate 44100"));
  return out;
}

std::string file_bytes(const fs::path& p) { return testing::read_bytes(p); }

TEST(TranscribeEndToEnd, SectionProgressAndAnAllFailedRun) {
  testing::TempDir temp;
  const fs::path home = temp.path();
  fs::create_directories(home / "in");
  const fs::path speech = make_speech(home / "in");

  // Where the job will cut the track: the same decoder and chunker, run here.
  testing::TempDir probe_dir;
  // The probe works on a copy in a folder of its own, so nothing it writes can end up in the home
  // the driver is about to use.
  fs::copy_file(speech, probe_dir / "probe.wav");
  auto probe = prepare_audio(probe_dir / "probe.wav");
  ASSERT_TRUE(probe) << probe.error();
  // The default config must be the one the driver's job uses: the expected times, texts and
  // request counts below are derived from these chunks.
  auto chunks = chunk_source(probe->reader, ChunkerConfig{});
  ASSERT_TRUE(chunks);
  // With a single chunk no answer could arrive out of order, and the wait in the collector would
  // go untested.
  ASSERT_GE(chunks->size(), 2u);
  // Up to four chunks are recognised at once; the first answers last, so
  // every other chunk waits in the collector until it comes.
  ASSERT_LE(chunks->size(), 4u);
  // At 16 kHz, 16 samples make a millisecond: 80000 samples give 5000. The result must match the
  // audio_ms the server works out, since the reply for the first chunk is chosen by this exact
  // number.
  const std::uint64_t first_ms = (*chunks)[0].samples / 16;
  for (std::size_t k = 1; k < chunks->size(); ++k) {
    ASSERT_NE((*chunks)[k].samples / 16, first_ms) << "the script tells chunks by length";
  }
  std::vector<std::string> lines;
  std::string section = "## Расшифровка";
  // Each chunk gives two forms of a line: progress events carry it without a speaker, the note
  // with Спикер 1. The text holds the chunk's length, so the first chunk's answer placed under
  // another chunk's time shows up as a mismatch.
  for (const auto& c : *chunks) {
    const std::string text = "фраза " + std::to_string(c.samples / 16);
    lines.push_back("**" + format_clock(c.start_ms) + "** " + text);
    section += "\n\n**" + format_clock(c.start_ms) + " Спикер 1:** " + text;
  }
  section += "\n";

  // Only the inside of a reply object, without braces, because it is pasted after delay_ms in two
  // replies. The server replaces {audio_ms} with the length of the audio it received; start 0
  // counts from the beginning of the chunk, so the line's time is the chunk's start_ms.
  const std::string answer =
      R"("segments": [{"text": "фраза {audio_ms}", "start": 0, "end": 1.0}])";
  // Equal minimum and maximum make the first reply fit only a chunk of first_ms, which waits 1500
  // ms; the second reply has no condition and serves the rest after 20 ms.
  FakeServerProcess good(
      home / "fake-good",
      std::string(R"({"routes": [)") + kKeyRoute +
          R"(, {"path": "/api/v1/audio/transcriptions", "replies": [{"when": {"audio_ms_min": )" +
          std::to_string(first_ms) + R"(, "audio_ms_max": )" + std::to_string(first_ms) +
          R"(}, "delay_ms": 1500, )" + answer + R"(}, {"delay_ms": 20, )" + answer + "}]}]}");
  // Declared outside the block because the failing run works on the same meeting after this driver
  // has exited.
  std::string id;
  fs::path folder;
  {
    Driver d(home, {}, {good.env()});
    d.ok("set_openrouter_key", R"({"key": "sk-test"})");
    auto meeting = d.ok("add_audio", "{\"path\": " + json::quote(speech.native()) + "}");
    id = meeting.find("id")->string;
    folder = home / "data/org.zandrik.dazo/meetings" / id;
    auto reply = d.ok("transcribe_meeting", "{\"id\": " + json::quote(id) + "}");

    // Compared as a list, so the order of the reply's fields is checked along with their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : reply.members) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"note", "failed", "last_error", "voices", "voices_error"}));
    EXPECT_EQ(reply.find("note")->string, section);
    EXPECT_EQ(file_bytes(folder / "note.md"), section);
    EXPECT_EQ(reply.find("failed")->unsigned_number, 0u);
    EXPECT_TRUE(reply.find("last_error")->is_null());
    // No speaker model lies under home, so no voices are found; the job still succeeds, writes the
    // note and gives the reason in voices_error.
    EXPECT_EQ(reply.find("voices")->unsigned_number, 0u);
    EXPECT_EQ(reply.find("voices_error")->string,
              "модель голосов не найдена: " + (home / "res/models/voices.onnx").native());
    // One event before any chunk, one per finished chunk; the first chunk
    // finishes last and lets every line through at once.
    std::vector<std::string> events;
    for (const auto& line : d.side_lines) {
      const json::Value* event = line.find("event");
      if (event == nullptr || event->string != "dazo://progress") continue;
      const json::Value& p = *line.find("payload");
      std::vector<std::string> payload_keys;
      for (const auto& [k, v] : p.members) payload_keys.push_back(k);
      EXPECT_EQ(payload_keys,
                (std::vector<std::string>{"meeting_id", "stage", "done", "total", "lines"}));
      // Flattens an event into one string: "speech 2/3" without text, "speech 3/3 | line | line |
      // line" with it.
      std::string seen = p.find("stage")->string + " " +
                         std::to_string(p.find("done")->unsigned_number) + "/" +
                         std::to_string(p.find("total")->unsigned_number);
      for (const auto& l : p.find("lines")->items) seen += " | " + l.string;
      EXPECT_EQ(p.find("meeting_id")->string, id);
      events.push_back(seen);
    }
    std::vector<std::string> expected;
    const std::string total = "/" + std::to_string(chunks->size());
    // With three chunks this gives 0/3, 1/3 and 2/3 without text: two chunks are done by then, but
    // their lines are held back to keep the transcript in order. The 3/3 event added below carries
    // all three lines.
    for (std::size_t k = 0; k < chunks->size(); ++k) {
      expected.push_back("speech " + std::to_string(k) + total);
    }
    expected.push_back("speech " + std::to_string(chunks->size()) + total);
    for (const auto& l : lines) expected.back() += " | " + l;
    EXPECT_EQ(events, expected);
    // The working file beside the audio must not outlast the job; the failing run below is held to
    // the same.
    EXPECT_FALSE(fs::exists(folder / "audio/Созвон.transcribe.wav"));
    auto view = d.ok("get_meeting", "{\"id\": " + json::quote(id) + "}");
    EXPECT_TRUE(view.find("meeting")->find("transcribed_at")->kind == json::Value::Kind::String);
    EXPECT_EQ(d.wait_exit(), 0);
  }
  auto requests = good.log_lines();
  std::size_t speech_requests = 0;
  for (const auto& r : requests) {
    // The log also has the request that checked the key, so only transcription calls are counted.
    // One per chunk means no chunk was sent twice.
    if (r.find("path")->string != "/api/v1/audio/transcriptions") continue;
    ++speech_requests;
    EXPECT_EQ(r.find("headers")->find("Authorization")->string, "Bearer sk-test");
    EXPECT_EQ(r.find("headers")->find("X-Title")->string, "Zandrik Dazo");
  }
  EXPECT_EQ(speech_requests, chunks->size());

  // Every chunk fails twice: the job fails with the last error, and nothing
  // in the folder changes.
  testing::write_bytes(folder / "voices.json", "{\n  \"segments\": []\n}");
  // Taken after the first driver has exited and before the second starts, so a byte changed by the
  // failed job stands out.
  const std::string note = file_bytes(folder / "note.md"),
                    record = file_bytes(folder / "meeting.json"),
                    voices = file_bytes(folder / "voices.json");
  // The key route still answers, so set_openrouter_key passes and the failure comes from
  // transcription.
  FakeServerProcess bad(home / "fake-bad", std::string(R"({"routes": [)") + kKeyRoute + R"(,
      {"path": "/api/v1/audio/transcriptions", "replies": [{"status": 502,
        "json": {"error": {"message": "нет мощностей"}}}]}]})");
  {
    Driver d(home, {}, {bad.env()});
    d.ok("set_openrouter_key", R"({"key": "sk-test"})");
    EXPECT_EQ(d.error("transcribe_meeting", "{\"id\": " + json::quote(id) + "}"),
              "OpenRouter ответил 502: нет мощностей");
    EXPECT_EQ(d.wait_exit(), 0);
  }
  EXPECT_EQ(file_bytes(folder / "note.md"), note);
  EXPECT_EQ(file_bytes(folder / "meeting.json"), record);
  EXPECT_EQ(file_bytes(folder / "voices.json"), voices);
  EXPECT_FALSE(fs::exists(folder / "audio/Созвон.transcribe.wav"));
  std::size_t failed_requests = 0;
  for (const auto& r : bad.log_lines()) {
    // Adds 1 for each matching path. Two chunks should give 4 requests: one failing chunk does not
    // keep the others from being tried.
    failed_requests += r.find("path")->string == "/api/v1/audio/transcriptions";
  }
  EXPECT_EQ(failed_requests, 2 * chunks->size());  // one retry each
}

// Without DAZO_RESOURCE_DIR the driver of a build tree uses that build's
// speaker model, as the program beside it does.
TEST(TranscribeEndToEnd, TheDriverFindsTheSpeakerModelOfItsBuild) {
  testing::TempDir temp;
  const fs::path home = temp.path();
  fs::create_directories(home / "in");
  const fs::path speech = make_speech(home / "in");
  FakeServerProcess fake(home / "fake", std::string(R"({"routes": [)") + kKeyRoute + R"(,
      {"path": "/api/v1/audio/transcriptions", "replies": [{"segments":
        [{"text": "фраза", "start": 0, "end": 3.0}]}]}]})");
  // An entry that is only a name, without a value, takes that variable out of the driver's
  // environment.
  Driver d(home, {}, {fake.env(), "DAZO_RESOURCE_DIR"});
  d.ok("set_openrouter_key", R"({"key": "sk-test"})");
  auto meeting = d.ok("add_audio", "{\"path\": " + json::quote(speech.native()) + "}");
  auto reply =
      d.ok("transcribe_meeting", "{\"id\": " + json::quote(meeting.find("id")->string) + "}");
  // The field must exist before the next line dereferences it; a null value then means that voices
  // were processed without an error.
  ASSERT_NE(reply.find("voices_error"), nullptr);
  EXPECT_TRUE(reply.find("voices_error")->is_null()) << reply.find("voices_error")->string;
  // How many voices the model hears in synthetic speech is left open, so a lower bound and the
  // first label are enough.
  EXPECT_GE(reply.find("voices")->unsigned_number, 1u);
  EXPECT_NE(reply.find("note")->string.find("Спикер 1:** фраза"), std::string::npos);
  EXPECT_EQ(d.wait_exit(), 0);
}

}  // namespace
}  // namespace dazo
