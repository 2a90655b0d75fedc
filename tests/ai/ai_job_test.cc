/*
 * Runs whole AI commands against a fake OpenRouter service and checks what reaches the note, the
 * window and the service. Each test builds an AskFixture, scripts a reply for the chat path,
 * starts the command directly or on another thread, and then compares the note and the job
 * registry. Tests that must act in mid-answer hold the reply at a gate, wait for the earlier
 * pieces to show up as events, act, and open the gate. That order is what makes them independent
 * of timing.
 */
#include "app/ai/ai_job.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "app/commands/job_registry.h"
#include "core/files.h"
#include "tests/commands/test_state.h"
#include "tests/openrouter/fake_openrouter.h"

namespace dazo {
namespace {

using testing::FakeOpenRouter;
using testing::FakeReply;
using testing::TestState;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

constexpr std::string_view kChatPath = "/api/v1/chat/completions";
constexpr std::string_view kNoKey = "Не подключён ИИ: добавь ключ OpenRouter в настройках";

// One server-sent event of a chat stream. delta("a", "stop") carries the content "a" and the
// finish reason "stop"; without a second argument the reason is a bare JSON null, which means that
// the answer goes on.
std::string delta(std::string_view content, std::string_view finish = "") {
  std::string reason = finish.empty() ? "null" : json::quote(finish);
  return R"(data: {"choices":[{"delta":{"content":)" + json::quote(content) +
         R"(},"finish_reason":)" + reason + "}]}\n\n";
}

// A failed read becomes text, so the comparison in the test fails and shows the reason.
std::string read_file(const fs::path& p) {
  auto text = read_text_file(p);
  return text ? *text : "<unreadable: " + text.error() + ">";
}

// A meeting with a key stored and a fake service to answer its requests.
struct AskFixture {
  // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot be used in
  // a constructor.
  AskFixture() {
    EXPECT_TRUE(t.keys->set("openrouter", "sk-or-v1-ask"));
    id = t.make_meeting().id;
    dir = t.store().root() / id;
    config.base = fake.base_url();
    config.request_timeout = 20s;
  }

  // A failed ASSERT leaves only this helper; the test that called it carries on.
  void write_note(const std::string& text) { ASSERT_TRUE(t.store().write_note(id, text)); }
  std::string note() const { return read_file(dir / "note.md"); }
  std::string record() const { return read_file(dir / "meeting.json"); }

  // Blocks until the job has ended. `config` is passed by the test itself, so a test may change
  // the time limit before it asks.
  Result<CommandResult, std::string> ask(const Command& command) {
    return run_command(*t.app, *t.state, id, command, config);
  }
  // The task uses this fixture, so the future must be declared after it. A future from std::async
  // waits in its destructor, which keeps the fixture alive until the job ends even when a test
  // leaves early.
  std::future<Result<CommandResult, std::string>> ask_async(Command command) {
    return std::async(std::launch::async,
                      [this, command = std::move(command)] { return ask(command); });
  }

  // The `text` of every "dazo://answer" event so far; each must belong to
  // this meeting and carry `heading`.
  std::vector<std::string> pieces(std::string_view heading) const {
    std::vector<std::string> out;
    for (const auto& e : t.app->events()) {
      if (e.name != "dazo://answer") continue;
      auto v = json::parse(e.payload);
      EXPECT_TRUE(v) << e.payload;
      // A payload that does not parse has already failed the test; skipping it lets the remaining
      // events be checked.
      if (!v) continue;
      EXPECT_EQ(v->find("meeting_id")->string, id);
      EXPECT_EQ(v->find("heading")->string, heading);
      out.push_back(v->find("text")->string);
    }
    return out;
  }
  // Polls up to 5000 times with 2 ms between tries, so it gives up after about ten seconds. The
  // count is a minimum: more pieces than `n` also pass.
  bool wait_for_pieces(std::size_t n, std::string_view heading) const {
    for (int i = 0; i < 5000; ++i) {
      if (pieces(heading).size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The system and user messages of the one chat request sent.
  std::pair<std::string, std::string> sent_messages() const {
    // Any count but one fails the test, yet the last request is still read so that the failure
    // shows its content. With no request at all both strings come back empty.
    auto requests = fake.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    auto body = json::parse(requests.back().body);
    EXPECT_TRUE(body);
    if (!body) return {};
    const auto& messages = body->find("messages")->items;
    return {messages.at(0).find("content")->string, messages.at(1).find("content")->string};
  }

  // Members are destroyed in reverse order, so the fake service outlives the application state
  // that sends requests to it.
  FakeOpenRouter fake;
  TestState t;
  std::string id;
  fs::path dir;
  OpenRouterConfig config;
};

const Command kSummary{Command::Kind::Summary, ""};
const Command kTasks{Command::Kind::Tasks, ""};
const Command kReview{Command::Kind::Review, ""};

// The note holds two sections called "Конспект". The answer replaces the first one where it
// stands, the second keeps its text, and the answer's "# Итог" is written as "### Итог" so that it
// cannot start a section of its own.
TEST(RunCommand, WritesTheAnswerOverTheFirstSectionOfItsTitle) {
  AskFixture f;
  f.write_note(
      "## Расшифровка\n\n**00:00:01 Я:** Бюджет утвердили.\n\n## Конспект\n\nстарый один\n\n"
      "## Задачи\n\n- [ ] a\n\n## Конспект\n\nстарый два\n");
  // The first chunk is a stream comment; it must yield no piece, and the three deltas after it
  // must yield three.
  f.fake.on(
      std::string(kChatPath),
      FakeReply::event_stream({": OPENROUTER PROCESSING\n\n", delta("# Итог\n"), delta("Бюджет "),
                               delta("утвердили.", "stop"), "data: [DONE]\n\n"}));
  auto result = f.ask(kSummary);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->heading, "Конспект");
  const std::string expected =
      "## Расшифровка\n\n**00:00:01 Я:** Бюджет утвердили.\n\n## Конспект\n\n### Итог\n"
      "Бюджет утвердили.\n\n## Задачи\n\n- [ ] a\n\n## Конспект\n\nстарый два\n";
  EXPECT_EQ(result->note, expected);
  EXPECT_EQ(f.note(), expected);
  // The window saw the raw pieces, in order, under the section's title.
  EXPECT_EQ(f.pieces("Конспект"), (std::vector<std::string>{"# Итог\n", "Бюджет ", "утвердили."}));
  // Neither summary was shown to the model; the model is the stored one.
  auto [system, user] = f.sent_messages();
  EXPECT_EQ(user,
            "<заметка>\n## Расшифровка\n\n**00:00:01 Я:** Бюджет утвердили.\n\n## Задачи\n\n- [ ] "
            "a\n</заметка>");
  // Only the end of the system message is compared here, enough to show that the summary's
  // instruction was the one sent.
  EXPECT_TRUE(
      system.ends_with("3–6 предложений, затем список принятых решений. Решение — только "
                       "то, о чём договорились явно; предложение, которое никто не принял, "
                       "— не решение. Если решений не было, так и напиши."));
  auto body = json::parse(f.fake.requests().back().body);
  EXPECT_EQ(body->find("model")->string, "anthropic/claude-opus-5.5");
  EXPECT_FALSE(has_jobs(*f.t.state));
}

// Cancelling in mid-answer leaves both the note and the meeting's record as they were, and frees
// the meeting for another job.
TEST(RunCommand, CancelWhileStreamingWritesNothingAndSendsNothingMore) {
  AskFixture f;
  f.write_note("## Расшифровка\n\nтекст\n");
  const std::string note = f.note();
  const std::string record = f.record();
  FakeReply reply = FakeReply::event_stream({delta("Пер"), delta("вый "), delta("второй", "stop")});
  // Chunks 0 and 1 go out and chunk 2 waits, so the job is surely still streaming when the cancel
  // arrives.
  reply.gate_before_chunk = 2;
  f.fake.on(std::string(kChatPath), reply);
  // Beyond the wait below: only the cancel itself can end the request in time.
  f.config.request_timeout = 60s;

  auto running = f.ask_async(kSummary);
  ASSERT_TRUE(f.wait_for_pieces(2, "Конспект"));
  // The refusal proves that the job is still registered, so the cancel below has something to act
  // on.
  EXPECT_EQ(begin_job(*f.t.state, f.id).error(), kJobBusy);
  ASSERT_TRUE(f.t.call("cancel_job", R"({"id": ")" + f.id + R"("})"));
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kAskCancelled);

  // The held chunk is released only after the cancel, and the service is given time to finish with
  // it. Checking the pieces sooner could miss a late "второй".
  f.fake.open_gate();
  f.fake.wait_for_answers_done(1, 5s);
  EXPECT_EQ(f.pieces("Конспект"), (std::vector<std::string>{"Пер", "вый "}));
  EXPECT_EQ(f.note(), note);
  EXPECT_EQ(f.record(), record);
  EXPECT_FALSE(has_jobs(*f.t.state));
}

// A service that never answers must not hold the meeting until the
// request's time limit: the cancel ends the job at once.
TEST(RunCommand, CancelBeforeAnyAnswerEndsTheWait) {
  AskFixture f;
  f.write_note("## Расшифровка\n\nтекст\n");
  f.fake.on(std::string(kChatPath), FakeReply::stall());
  auto running = f.ask_async(kReview);
  // The cancel must come after the request has arrived; earlier it would end the job before there
  // was any wait for an answer to break.
  ASSERT_TRUE(f.fake.wait_for_requests(1, 10s));
  cancel_job(*f.t.state, f.id);
  // Ten seconds is half the fixture's request limit, so a job that merely timed out would not be
  // ready yet.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get().error(), kAskCancelled);
  EXPECT_TRUE(f.t.app->events().empty());
  EXPECT_FALSE(has_jobs(*f.t.state));
}

// The answer is put into the note as it stands when the stream ends, not as it stood when the
// request was sent. Writing back the earlier copy would lose the corrected transcript.
TEST(RunCommand, ANoteSavedWhileTheAnswerStreamsKeepsTheEdit) {
  AskFixture f;
  f.write_note("## Расшифровка\n\nтекст\n");
  FakeReply reply = FakeReply::event_stream({delta("- [ ] "), delta("позвонить", "stop")});
  reply.gate_before_chunk = 1;
  f.fake.on(std::string(kChatPath), reply);

  auto running = f.ask_async(kTasks);
  // Once the first piece is out, the prompt has been built from the old text, so the save below
  // surely falls between reading and writing.
  ASSERT_TRUE(f.wait_for_pieces(1, "Задачи"));
  ASSERT_TRUE(f.t.call("save_note", R"({"id": ")" + f.id + R"(", "text": )" +
                                        json::quote("## Расшифровка\n\nисправленный текст\n") +
                                        "}"));
  f.fake.open_gate();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  const std::string expected =
      "## Расшифровка\n\nисправленный текст\n\n## Задачи\n\n- [ ] позвонить\n";
  EXPECT_EQ(result->note, expected);
  EXPECT_EQ(f.note(), expected);
}

// Pieces already shown in the window do not count as a result: unless the stream ends normally,
// the note and the record stay unchanged and the job is removed.
TEST(RunCommand, AnAnswerThatDoesNotEndNormallyWritesNothing) {
  // The error names the finish reason where there is one, such as "length". The first case closes
  // with [DONE] but gave no reason, and gets the fixed words "пустой ответ" in its place.
  const struct {
    const char* name;
    FakeReply reply;
    std::string error;
  } cases[] = {
      {"no finish reason", FakeReply::event_stream({delta("часть"), "data: [DONE]\n\n"}),
       "Модель не закончила ответ (пустой ответ) — попробуй ещё раз или другую модель"},
      {"stopped for length", FakeReply::event_stream({delta("часть"), delta("", "length")}),
       "Модель не закончила ответ (length) — попробуй ещё раз или другую модель"},
      {"error inside the stream",
       FakeReply::event_stream({delta("часть"),
                                R"(data: {"error":{"code":502,"message":"upstream"}})"
                                "\n\n"}),
       "OpenRouter ответил 502: upstream"},
      {"refused key", FakeReply::json(401, R"({"error":{"message":"bad key"}})"),
       "OpenRouter не принял ключ — проверь его в настройках"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture for each case, so no reply, event or job is carried over from the one before.
    AskFixture f;
    f.write_note("## Расшифровка\n\nтекст\n");
    const std::string note = f.note();
    const std::string record = f.record();
    f.fake.on(std::string(kChatPath), c.reply);
    auto result = f.ask(kSummary);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(f.note(), note);
    EXPECT_EQ(f.record(), record);
    EXPECT_FALSE(has_jobs(*f.t.state));
  }
}

TEST(RunCommand, AStreamThatBreaksOffWritesNothing) {
  AskFixture f;
  f.write_note("## Расшифровка\n\nтекст\n");
  const std::string note = f.note();
  FakeReply reply = FakeReply::event_stream({delta("часть ")});
  // Keeps the connection open after the only chunk, with no finish reason sent, until the test
  // drops it.
  reply.hang_after_chunks = true;
  f.fake.on(std::string(kChatPath), reply);
  auto running = f.ask_async(kSummary);
  ASSERT_TRUE(f.wait_for_pieces(1, "Конспект"));
  f.fake.drop_hanging();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result);
  // Only the beginning is compared; what follows the colon is printed on failure but not pinned.
  EXPECT_TRUE(result.error().starts_with("Нет связи с OpenRouter: ")) << result.error();
  EXPECT_EQ(f.note(), note);
}

// Refusals before anything is sent: no request reaches the service and the
// meeting is free again at once.
TEST(RunCommand, RefusalsSendNothing) {
  // A summary of a note that holds just the old summary is refused, because the section being
  // rewritten is left out of the prompt and nothing remains. A request whose first line is
  // "расшифровка" would get the transcript's own heading, and its answer would overwrite the
  // transcript.
  const struct {
    const char* name;
    std::string note;
    Command command;
    std::string error;
  } cases[] = {
      {"blank request",
       "## Расшифровка\n\nтекст\n",
       {Command::Kind::Custom, " \n "},
       "Напиши, что сделать"},
      {"empty note", "", kSummary, "Сначала расшифруй запись"},
      {"only the section being rewritten", "## Конспект\n\nстарый\n", kSummary,
       "Сначала расшифруй запись"},
      {"a request named like the transcript",
       "## Расшифровка\n\nтекст\n\n## Конспект\n\nx\n",
       {Command::Kind::Custom, "расшифровка\nперепиши начисто"},
       "Так называется раздел с расшифровкой — начни просьбу с другого слова"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AskFixture f;
    f.write_note(c.note);
    const std::string note = f.note();
    auto result = f.ask(c.command);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(f.fake.request_count(), 0u);
    EXPECT_EQ(f.note(), note);
    EXPECT_FALSE(has_jobs(*f.t.state));
  }
}

// Three things are wrong at once here: no key, an unknown meeting and a blank request. The error
// about the key must win, and no job may be left registered under the unknown id.
TEST(RunCommand, TheKeyComesFirstAndRegistersNothing) {
  AskFixture f;
  ASSERT_TRUE(f.t.keys->remove("openrouter"));
  f.id = "no-such-meeting";
  auto result = f.ask({Command::Kind::Custom, " "});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNoKey);
  EXPECT_FALSE(has_jobs(*f.t.state));

  // With the key back and a valid command, the unknown meeting is the next thing reported.
  ASSERT_TRUE(f.t.keys->set("openrouter", "sk-or-v1-ask"));
  EXPECT_EQ(f.ask(kSummary).error(), "встреча «no-such-meeting» не найдена");
  EXPECT_FALSE(has_jobs(*f.t.state));
}

// The second command asks for another section, but the limit is one job for a meeting whatever it
// writes. The refusal must not disturb the first job, whose section is the only one added.
TEST(RunCommand, ASecondJobOfTheMeetingIsRefusedAndTheFirstFinishes) {
  AskFixture f;
  f.write_note("## Расшифровка\n\nтекст\n");
  FakeReply reply = FakeReply::event_stream({delta("раз "), delta("два", "stop")});
  reply.gate_before_chunk = 1;
  f.fake.on(std::string(kChatPath), reply);
  auto running = f.ask_async(kSummary);
  ASSERT_TRUE(f.wait_for_pieces(1, "Конспект"));
  EXPECT_EQ(f.ask(kTasks).error(), kJobBusy);
  f.fake.open_gate();
  auto result = running.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(f.note(), "## Расшифровка\n\nтекст\n\n## Конспект\n\nраз два\n");
}

// A summary is left out only when it is the section being rewritten. For tasks it is ordinary
// input and is enough without a transcript.
TEST(RunCommand, TasksFromANoteOfOnlyASummary) {
  AskFixture f;
  f.write_note("## Конспект\n\nДоговорились о бюджете.\n");
  f.fake.on(std::string(kChatPath), FakeReply::event_stream({delta("- [ ] бюджет", "stop")}));
  auto result = f.ask(kTasks);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(f.sent_messages().second,
            "<заметка>\n## Конспект\n\nДоговорились о бюджете.\n</заметка>");
  EXPECT_EQ(f.note(), "## Конспект\n\nДоговорились о бюджете.\n\n## Задачи\n\n- [ ] бюджет\n");
}

// A typed request "конспект" gets the heading "Конспект", the same as the built-in summary. No
// such section exists yet, so it is added at the end while the recording is still running.
TEST(RunCommand, AMeetingBeingRecordedCanBeAsked) {
  AskFixture f;
  f.write_note("## Задачи\n\n- [ ] a\n");
  f.t.start_recording(f.id);
  f.fake.on(std::string(kChatPath), FakeReply::event_stream({delta("Кратко.", "stop")}));
  auto result = f.ask({Command::Kind::Custom, "конспект"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->heading, "Конспект");
  EXPECT_EQ(f.note(), "## Задачи\n\n- [ ] a\n\n## Конспект\n\nКратко.\n");
  f.t.stop_recording();
}

// Through the dispatcher, as the page calls it: the arguments in either form
// reach the job, and the reply is the compact CommandResult.
TEST(RunCommand, TheDispatcherRunsItAsATask) {
  AskFixture f;
  // The dispatcher offers no way to pass a config, so the fake service's address is given through
  // the environment. This is process-wide and is undone after the loop.
  ASSERT_EQ(setenv(OpenRouterConfig::kBaseEnvironmentVariable, f.fake.base_url().c_str(), 1), 0);
  f.write_note("## Расшифровка\n\nтекст\n");
  f.fake.on(std::string(kChatPath), FakeReply::event_stream({delta("Ответ.", "stop")}));
  // The unknown field "x" is ignored. The second round replaces the section written by the first,
  // which is why both replies are identical and the note does not grow.
  for (const char* command :
       {R"(["custom", "кто прав?"])", R"({"kind": "custom", "text": "кто прав?", "x": 1})"}) {
    auto answer =
        f.t.call("run_command", R"({"id": ")" + f.id + R"(", "command": )" + command + "}");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"({"note":"## Расшифровка\n\nтекст\n\n## Кто прав?\n\nОтвет.\n",)"
                       R"("heading":"Кто прав?"})");
  }
  unsetenv(OpenRouterConfig::kBaseEnvironmentVariable);
  // Every accepted form of the request is read before the body refuses.
  ASSERT_TRUE(f.t.keys->remove("openrouter"));
  // A form that could not be read would give a reader's error instead of kNoKey. The id "1" needs
  // no meeting behind it, since the key is checked first.
  for (const char* command :
       {R"(["summary", null])", R"({"kind": {"tasks": null}})",
        R"({"text": null, "kind": "review", "x": [1]})", R"({"kind": "custom", "text": "  "})"}) {
    auto answer =
        f.t.call("run_command", R"({"id": "1", "command": )" + std::string(command) + "}");
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), kNoKey) << command;
  }
}

}  // namespace
}  // namespace dazo
