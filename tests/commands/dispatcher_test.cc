/*
 * Sends commands by name with JSON arguments and compares the answers, which hold either the reply
 * text or an error text. Most tests go through TestState, which stands in for the app around the
 * dispatcher; its store, shell and key store are then inspected for side effects. Two further
 * paths are tested directly: dispatch_command with a hand-made Call, to see on which thread the
 * answer comes, and answer_task, to see that a thrown exception still becomes an answer. Error
 * texts are compared whole in most places, so a change of wording breaks these tests.
 */
#include "app/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/commands/settings_commands.h"
#include "test_state.h"

namespace dazo {
namespace {

using testing::TestState;

// One refused call. The name only labels the failure output, while command and args are passed on
// as they stand.
struct ArgCase {
  const char* name;
  std::string command;
  std::string args;
  std::string error;  // the whole expected text
};

TEST(Dispatcher, ArgumentErrorsUseTheFrameAndStopAtTheFirst) {
  // Arguments are checked in a fixed order and the first failure ends the check: save_note with {}
  // lacks both id and text but reports only id. A missing key, a wrong type and a bad inner field
  // have different wordings inside the same frame. Commands that run as tasks, such as
  // run_command, are held to the same texts as those answered in place.
  const ArgCase cases[] = {
      {"missing id", "get_meeting", "{}",
       "invalid args `id` for command `get_meeting`: command get_meeting missing required key id"},
      {"id of the wrong type", "get_meeting", R"({"id": 5})",
       "invalid args `id` for command `get_meeting`: invalid type: integer `5`, expected a string"},
      {"null where null is not accepted", "rename_meeting", R"({"id": null, "title": "x"})",
       "invalid args `id` for command `rename_meeting`: invalid type: null, expected a string"},
      {"only the first failure", "save_note", "{}",
       "invalid args `id` for command `save_note`: command save_note missing required key id"},
      {"second argument", "save_note", R"({"id": "1"})",
       "invalid args `text` for command `save_note`: command save_note missing required key text"},
      {"negative position", "add_marker", R"({"id": "1", "ms": -1})",
       "invalid args `ms` for command `add_marker`: invalid type: integer `-1`, expected u64"},
      {"fractional position", "add_marker", R"({"id": "1", "ms": 2.5})",
       "invalid args `ms` for command `add_marker`: invalid type: floating point `2.5`, expected "
       "u64"},
      {"settings missing", "save_settings", "{}",
       "invalid args `settings` for command `save_settings`: command save_settings missing "
       "required key settings"},
      {"settings not a record", "save_settings", R"({"settings": 7})",
       "invalid args `settings` for command `save_settings`: invalid type: integer `7`, expected "
       "struct Settings"},
      {"boolean", "recorder_pause", R"({"paused": "yes"})",
       "invalid args `paused` for command `recorder_pause`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"markers not a list", "set_markers", R"({"id": "1", "markers": {}})",
       "invalid args `markers` for command `set_markers`: invalid type: map, expected a sequence"},
      {"marker without ms", "set_markers", R"({"id": "1", "markers": [{"text": "a"}]})",
       "invalid args `markers` for command `set_markers`: missing field `ms`"},
      {"count in a task", "regroup_speakers", R"({"id": "1", "count": "two"})",
       "invalid args `count` for command `regroup_speakers`: invalid type: string \"two\", "
       "expected u64"},
      {"unknown ai request kind", "run_command", R"({"id": "1", "command": {"kind": "poem"}})",
       "invalid args `command` for command `run_command`: unknown variant `poem`, expected one "
       "of `summary`, `tasks`, `review`, `custom`"},
      {"custom request without text", "run_command",
       R"({"id": "1", "command": {"kind": "custom"}})",
       "invalid args `command` for command `run_command`: missing field `text`"},
      {"custom request with text not a string", "run_command",
       R"({"id": "1", "command": {"kind": "custom", "text": 5}})",
       "invalid args `command` for command `run_command`: invalid type: integer `5`, expected a "
       "string"},
      {"fixed request with a text", "run_command",
       R"({"id": "1", "command": {"kind": "summary", "text": "x"}})",
       "invalid args `command` for command `run_command`: invalid type: string \"x\", expected "
       "unit variant"},
      {"kind given twice", "run_command",
       R"({"id": "1", "command": {"kind": "summary", "kind": "tasks"}})",
       "invalid args `command` for command `run_command`: duplicate field `kind`"},
      {"kind as an object with a value", "run_command",
       R"({"id": "1", "command": {"kind": {"summary": 1}}})",
       "invalid args `command` for command `run_command`: invalid type: map, expected variant "
       "identifier"},
      {"pair with a text for a fixed kind", "run_command",
       R"({"id": "1", "command": ["review", "x"]})",
       "invalid args `command` for command `run_command`: invalid type: string \"x\", expected "
       "unit variant"},
      {"pair of the wrong length", "run_command", R"({"id": "1", "command": ["custom"]})",
       "invalid args `command` for command `run_command`: invalid length 1, expected an array of "
       "2 elements"},
      {"request neither object nor array", "run_command", R"({"id": "1", "command": "summary"})",
       "invalid args `command` for command `run_command`: invalid type: string \"summary\", "
       "expected an object {kind, text} or a pair [kind, text]"},
      {"key in a task", "set_openrouter_key", "{}",
       "invalid args `key` for command `set_openrouter_key`: command set_openrouter_key missing "
       "required key key"},
      {"what of open_privacy", "open_privacy", "{}",
       "invalid args `what` for command `open_privacy`: command open_privacy missing required "
       "key what"},
  };
  // One state serves all rows. That works because each call is expected to fail on its arguments,
  // before its body could change anything the next row sees.
  TestState t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = t.call(c.command, c.args);
    // The streamed value is evaluated only if the assertion fails, which is when the answer does
    // hold a value.
    ASSERT_FALSE(answer) << answer.value();
    EXPECT_EQ(answer.error(), c.error);
  }
}

TEST(Dispatcher, RawBytesPayloadIsRefusedForEveryArgument) {
  TestState t;
  // A bytes payload has no keys to look up, so its error says so instead of reporting a missing
  // id.
  auto answer = t.call_payload("get_meeting", RawBytes{"abc"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "invalid args `id` for command `get_meeting`: command get_meeting expected a value "
            "for key id but the IPC call used a bytes payload");
  // A command without JSON arguments does not look at the payload.
  EXPECT_TRUE(t.call_payload("list_meetings", RawBytes{"abc"}));
}

TEST(Dispatcher, NamesMatchExactly) {
  TestState t;
  // Covers a capital letter, a trailing space, an empty name and a missing underscore: names are
  // neither trimmed nor case-folded. The name is echoed unchanged, so the empty one gives two
  // spaces in a row.
  for (const std::string name : {"Get_settings", "get_settings ", "", "getsettings"}) {
    auto answer = t.call(name);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Command " + name + " not found");
  }
}

TEST(Dispatcher, AnswersWithoutErrorCases) {
  // Commands with nothing to return answer with the JSON text null, which is a success. Cancelling
  // a job that was never started is one too, an unknown key in the arguments is ignored, and for
  // open_folder a null id means the same as no id.
  const struct {
    std::string command, args, reply;
  } cases[] = {
      {"cancel_job", R"({"id": "20260101-000000"})", "null"},
      {"recorder_status", "{}", "null"},
      {"audio_check_stop", "{}", "null"},
      {"list_meetings", R"({"id": "ignored"})", "[]"},
      {"open_folder", R"({"id": null})", "null"},
      {"open_folder", "{}", "null"},
      {"delete_openrouter_key", "{}", "null"},
  };
  // Shared by all rows on purpose: the check after the loop counts what the two open_folder rows
  // left in the shell.
  TestState t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    auto answer = t.call(c.command, c.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.reply);
  }
  // Both open_folder calls showed the meetings folder, created for them.
  ASSERT_EQ(t.shell->opened.size(), 2u);
  EXPECT_EQ(t.shell->opened[0], t.store().root().native());
  EXPECT_TRUE(std::filesystem::is_directory(t.store().root()));
}

TEST(Dispatcher, EightCommandsRunAsTasks) {
  // Together the two lists name 28 commands, 8 here and 20 below. A command moved from one kind to
  // the other has to move between the lists as well.
  const std::string tasks[] = {"set_openrouter_key", "check_openrouter_key", "add_audio",
                               "transcribe_meeting", "regroup_speakers",     "run_command",
                               "playback",           "recorder_stop"};
  const std::string in_place[] = {
      "get_settings",     "save_settings", "delete_openrouter_key", "list_meetings",
      "get_meeting",      "save_note",     "remove_section",        "cancel_job",
      "set_storage_dir",  "open_folder",   "rename_meeting",        "delete_meeting",
      "recorder_status",  "add_marker",    "set_markers",           "audio_check_start",
      "audio_check_stop", "open_privacy",  "recorder_start",        "recorder_pause"};
  for (const auto& n : tasks) EXPECT_TRUE(runs_as_task(n)) << n;
  for (const auto& n : in_place) EXPECT_FALSE(runs_as_task(n)) << n;
  // An unknown name counts as in place, so it needs no task just to be refused.
  EXPECT_FALSE(runs_as_task("nothing"));
}

TEST(Dispatcher, InPlaceAnswersBeforeReturningTasksAnswerLater) {
  TestState t;
  // A plain bool is enough, because the answer is expected on this same thread before
  // dispatch_command returns.
  bool answered = false;
  auto respond = [&](Answer) { answered = true; };
  EXPECT_EQ(dispatch_command(t.state, Call{"list_meetings", json::Value::object(), t.app, respond}),
            Dispatch::Handled);
  EXPECT_TRUE(answered);

  // Carries the id of the answering thread back to the test. It can be set only once, so a second
  // answer would throw inside the callback.
  std::promise<std::thread::id> where;
  auto task_respond = [&](Answer) { where.set_value(std::this_thread::get_id()); };
  auto args = json::parse(R"({"id": "1"})");
  // Handled means only that the command was taken on; the answer may come later. Whether playback
  // succeeds for this id doesn't matter, since the callback ignores the answer and records the
  // thread.
  ASSERT_TRUE(dispatch_command(t.state, Call{"playback", *args, t.app, task_respond}) ==
              Dispatch::Handled);
  // get() blocks until the answer arrives, which also keeps the locals captured by reference alive
  // until the callback has used them. A task that never answers would hang here.
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
}

TEST(Dispatcher, LaterFeaturesRefuseInsteadOfPretending) {
  TestState t;
  // The count may be null, absent or 0 without being an argument error, so all three forms must
  // get as far as the command's body.
  const std::pair<std::string, std::string> calls[] = {
      {"regroup_speakers", R"({"id": "1", "count": null})"},
      {"regroup_speakers", R"({"id": "1"})"},
      {"regroup_speakers", R"({"id": "1", "count": 0})"},
      {"recorder_start", "{}"},  // a state without capture
      {"recorder_stop", "{}"},
      {"recorder_pause", R"({"paused": true})"},
  };
  for (const auto& [command, args] : calls) {
    auto answer = t.call(command, args);
    ASSERT_FALSE(answer) << command;
    // The arguments were read; the refusal is the body's own.
    EXPECT_NE(answer.error().rfind("invalid args", 0), 0u) << command << " " << answer.error();
  }
  // With no recording under way, stop and pause give the same refusal, although one runs as a task
  // and the other in place.
  EXPECT_EQ(t.call("recorder_stop").error(), "Запись не идёт");
  EXPECT_EQ(t.call("recorder_pause", R"({"paused": true})").error(), "Запись не идёт");
}

TEST(Dispatcher, KeyCommandsReachTheKeyStore) {
  TestState t;
  // A key of nothing but spaces is treated as empty and refused.
  EXPECT_EQ(t.call("set_openrouter_key", R"({"key": "  "})").error(), "Вставь ключ OpenRouter");
  // Fails because no key is stored yet, so this line must stay above the one that stores a key.
  EXPECT_EQ(t.call("check_openrouter_key").error(),
            "Не подключён ИИ: добавь ключ OpenRouter в настройках");
  // Stored directly, past the command. The entry name has to be the one the delete command uses,
  // or the check below would still find the key.
  ASSERT_TRUE(t.keys->set("openrouter", "sk-secret"));
  ASSERT_TRUE(t.call("delete_openrouter_key"));
  // The star takes the result out of a lookup that succeeded; what is left is empty when no key is
  // stored.
  EXPECT_FALSE(*t.keys->get("openrouter"));
  // From here on the store reports this failure. The command must pass its text on behind a prefix
  // that names the key store, not answer with success.
  t.keys->fail_with("заблокировано");
  EXPECT_EQ(t.call("delete_openrouter_key").error(), "хранилище ключей ОС: заблокировано");
}

TEST(Dispatcher, OpenPrivacyExplainsThatLinuxHasNoSuchPage) {
  TestState t;
  // A known page and an empty name get the same refusal, so the value of what is not examined
  // first. Leaving the key out altogether is a different error, covered by the argument table.
  for (const char* what : {R"({"what": "microphone"})", R"({"what": ""})"}) {
    auto answer = t.call("open_privacy", what);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kNoPrivacyPage);
  }
  // The refusal must come without the shell being asked to open anything.
  EXPECT_TRUE(t.shell->opened.empty());
}

TEST(Dispatcher, RecorderStatusAndPauseReachTheRunningRecording) {
  TestState t;
  t.start_recording("20260101-101010", 1234);
  // Pausing comes before the status call, so the paused flag read below shows that the command
  // reached the recording.
  ASSERT_TRUE(t.call("recorder_pause", R"({"paused": true})"));
  auto status = t.call("recorder_status");
  ASSERT_TRUE(status);
  auto parsed = json::parse(*status);
  ASSERT_TRUE(parsed);
  // The count and the order of the members are both fixed, so a field that is added, dropped or
  // moved fails here.
  ASSERT_EQ(parsed->members.size(), 6u);
  const char* keys[] = {"meeting_id", "started_at",   "paused",
                        "system",     "system_error", "position_ms"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(parsed->members[i].first, keys[i]);
  EXPECT_EQ(parsed->find("meeting_id")->string, "20260101-101010");
  EXPECT_TRUE(parsed->find("paused")->boolean);
  EXPECT_TRUE(parsed->find("system")->boolean);
  // Without an error the key is still present and holds null; it isn't left out.
  EXPECT_TRUE(parsed->find("system_error")->is_null());
  EXPECT_EQ(parsed->find("position_ms")->unsigned_number, 1234u);
  // A paused recording still counts as running, so both the audio check and a second recording are
  // refused.
  EXPECT_EQ(t.call("audio_check_start").error(), "Запись уже идёт");
  EXPECT_EQ(t.call("recorder_start").error(), "Запись уже идёт");
}

TEST(AnswerTask, AFaultStillAnswersTheCallOnce) {
  int answers = 0;
  std::string text;
  // Counts the calls as well as keeping the text, since answering twice would be as wrong as not
  // answering. The counter is never reset: each of the three calls below must add exactly one.
  auto respond = [&](Answer a) {
    ++answers;
    text = a ? *a : a.error();
  };
  // The caller gets the general fault text, and the exception's own "index 7" doesn't appear in
  // it.
  answer_task(respond, []() -> Answer { throw std::out_of_range("index 7"); });
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(text, kInternalFault);
  // An int isn't derived from std::exception, so a handler for that type alone would let it
  // through.
  answer_task(respond, []() -> Answer { throw 3; });
  EXPECT_EQ(answers, 2);
  // The normal path: without a throw, the body's answer is passed on unchanged.
  answer_task(respond, []() -> Answer { return std::string("null"); });
  EXPECT_EQ(answers, 3);
  EXPECT_EQ(text, "null");
}

}  // namespace
}  // namespace dazo
