// AI requests end to end: dazo-driver asks dazo-fake-openrouter for a
// streamed answer and writes it into the meeting's note.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// Builds the fake server's script from the key route and a chat route with a single reply. The
// reply is pasted in as raw JSON, so it must be a complete object.
std::string script(const std::string& chat_reply) {
  return std::string(R"({"routes": [)") + kKeyRoute +
         R"(, {"path": "/api/v1/chat/completions", "replies": [)" + chat_reply + "]}]}";
}

// A meeting with a one-second track and `note`, and the key stored.
std::string make_meeting(Driver& d, const fs::path& home, const std::string& note) {
  const fs::path wav = home / "in" / "Созвон.wav";
  fs::create_directories(wav.parent_path());
  EXPECT_TRUE(
      testing::run("sox -D -n -r 16000 -c 1 -b 16 '" + wav.native() + "' synth 1 sine 440"));
  d.ok("set_openrouter_key", R"({"key": "sk-test"})");
  // The meeting gets its id from add_audio, so the note can only be saved after it.
  const std::string id =
      d.ok("add_audio", "{\"path\": " + json::quote(wav.native()) + "}").find("id")->string;
  d.ok("save_note", "{\"id\": " + json::quote(id) + ", \"text\": " + json::quote(note) + "}");
  return id;
}

// The command is pasted in as JSON and not quoted, because it may be an object such as {"kind":
// "summary"} or an array such as ["custom", "..."].
std::string ask_args(const std::string& id, const std::string& command) {
  return "{\"id\": " + json::quote(id) + ", \"command\": " + command + "}";
}

// The texts of the "dazo://answer" events among `lines`, each checked for
// its meeting and heading.
std::vector<std::string> pieces(const std::vector<json::Value>& lines, const std::string& id,
                                const std::string& heading) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const json::Value* event = line.find("event");
    // Command answers, shell lines and other events may stand between the pieces and are passed
    // over.
    if (event == nullptr || event->string != "dazo://answer") continue;
    const json::Value& p = *line.find("payload");
    EXPECT_EQ(p.find("meeting_id")->string, id);
    EXPECT_EQ(p.find("heading")->string, heading);
    out.push_back(p.find("text")->string);
  }
  return out;
}

TEST(AiEndToEnd, TheSummaryReplacesTheFirstOfTwoAndStreamsItsPieces) {
  testing::TempDir temp;
  const fs::path home = temp.path();
  // The server starts first because the driver needs its address in the environment. Being
  // declared first, it is also destroyed last and outlives the driver.
  FakeServerProcess fake(home / "fake",
                         script(R"({"stream": ["# Итог\n", "Бюджет ", "утвердили."]})"));
  Driver d(home, {}, {fake.env()});
  // Two sections share the summary heading, so the test can tell that "один" is replaced while
  // "два" stays.
  const std::string id =
      make_meeting(d, home,
                   "## Расшифровка\n\n**00:00:01 Я:** Бюджет утвердили.\n\n## Конспект\n\nодин\n\n"
                   "## Конспект\n\nдва\n");
  const fs::path folder = home / "data/org.zandrik.dazo/meetings" / id;

  auto reply = d.ok("run_command", ask_args(id, R"({"kind": "summary"})"));
  // The answer's "# Итог" appears as "### Итог", below the level of the section heading, so it
  // does not open a section of its own in the note.
  const std::string expected =
      "## Расшифровка\n\n**00:00:01 Я:** Бюджет утвердили.\n\n## Конспект\n\n### Итог\nБюджет "
      "утвердили.\n\n## Конспект\n\nдва\n";
  std::vector<std::string> keys;
  // Collecting the keys in order makes an added, missing or moved key fail the comparison.
  for (const auto& [k, v] : reply.members) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"note", "heading"}));
  EXPECT_EQ(reply.find("note")->string, expected);
  EXPECT_EQ(reply.find("heading")->string, "Конспект");
  EXPECT_EQ(testing::read_bytes(folder / "note.md"), expected);
  // The events carry the pieces as the server sent them, with the heading still at its first
  // level. Only the note has it lowered.
  EXPECT_EQ(pieces(d.side_lines, id, "Конспект"),
            (std::vector<std::string>{"# Итог\n", "Бюджет ", "утвердили."}));
  // Once the driver has exited it can send no further request, so the count taken from the log
  // below is final.
  EXPECT_EQ(d.wait_exit(), 0);

  std::vector<json::Value> chats;
  for (auto& r : fake.log_lines()) {
    // The server logs requests to its other route too, so only the chat requests are kept.
    if (r.find("path")->string == "/api/v1/chat/completions") chats.push_back(std::move(r));
  }
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].find("headers")->find("Authorization")->string, "Bearer sk-test");
  EXPECT_EQ(chats[0].find("headers")->find("X-Title")->string, "Zandrik Dazo");
  // The log holds the request body as a string, which needs a parse of its own.
  auto body = json::parse(chats[0].find("body")->string);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("model")->string, "anthropic/claude-opus-5.5");
  // The second message carries the note without either summary section, so an old summary does not
  // feed the new one. Using at() makes a missing message throw instead of reading past the end.
  EXPECT_EQ(body->find("messages")->items.at(1).find("content")->string,
            "<заметка>\n## Расшифровка\n\n**00:00:01 Я:** Бюджет утвердили.\n</заметка>");
}

TEST(AiEndToEnd, CancelMidStreamLeavesTheFilesAsTheyWere) {
  testing::TempDir temp;
  const fs::path home = temp.path();
  // Twelve pieces 200 ms apart take about two seconds, which leaves time to cancel after the first
  // one.
  FakeServerProcess fake(
      home / "fake",
      script(R"({"gap_ms": 200, "stream": ["раз ", "два ", "три ", "четыре ", "пять ", "шесть ",
                 "семь ", "восемь ", "девять ", "десять ", "одиннадцать ", "двенадцать"]})"));
  Driver d(home, {}, {fake.env()});
  const std::string id = make_meeting(d, home, "## Расшифровка\n\nтекст\n");
  const fs::path folder = home / "data/org.zandrik.dazo/meetings" / id;
  // Both files are read before the command is sent, to be compared byte for byte after the
  // cancelled run.
  const std::string note = testing::read_bytes(folder / "note.md");
  const std::string record = testing::read_bytes(folder / "meeting.json");

  // Marked async so that the driver can take the cancel line while this command is still running.
  d.send(R"({"cmd": "run_command", "async": true, "args": )" +
         ask_args(id, R"(["custom", "кто что делает?"])") + "}");
  // The first piece has reached the window: the answer is streaming.
  std::vector<json::Value> before;
  while (auto line = d.read_line()) {
    before.push_back(*line);
    if (line->find("event") != nullptr) break;
  }
  // The heading comes from the question with its first letter capitalised: "кто" becomes "Кто".
  ASSERT_EQ(pieces(before, id, "Кто что делает?").size(), 1u);
  // The job is addressed by the id of its meeting.
  d.send(R"({"cmd": "cancel_job", "args": {"id": )" + json::quote(id) + "}}");

  std::vector<json::Value> after;
  bool cancelled = false;
  while (auto line = d.read_line()) {
    if (const json::Value* cmd = line->find("cmd"); cmd && cmd->string == "run_command") {
      ASSERT_NE(line->find("err"), nullptr);
      EXPECT_EQ(line->find("err")->string, "Отменено");
      cancelled = true;
      // With its input closed the driver can finish, which ends the output and with it this loop.
      d.close_input();
      continue;
    }
    // Pieces already on their way when the cancel arrived are allowed. Only lines that follow the
    // answer of run_command are collected, and none of them may be a piece.
    if (cancelled) after.push_back(*line);
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(pieces(after, id, "Кто что делает?").empty());
  EXPECT_EQ(testing::read_bytes(folder / "note.md"), note);
  EXPECT_EQ(testing::read_bytes(folder / "meeting.json"), record);
}

}  // namespace
}  // namespace dazo
