/*
 * Runs the commands that read and change stored meetings through TestState, with JSON arguments as
 * text, and compares the JSON replies, the error texts and the files on disk. Most tests make a
 * meeting, call a command and read the result back through another command or the store. Deletion
 * is also tried against a running recording and a held job, the two states that must refuse it.
 */
#include "app/commands/meeting_commands.h"

#include <gtest/gtest.h>

#include "app/commands/job_registry.h"
#include "test_state.h"

namespace dazo {
namespace {

using testing::parse_ok;
using testing::TestState;

// Values are JSON text and not plain strings: 4200, null, or a string with its quotes, for which
// callers use json::quote or a raw literal. Each one is parsed and written again, so it must be
// valid JSON.
std::string args(std::initializer_list<std::pair<std::string, std::string>> kv) {
  json::Writer w;
  w.begin_object();
  for (const auto& [k, v] : kv) w.key(k).value(*json::parse(v));
  w.end_object();
  return w.take();
}

TEST(MeetingCommands, RenameTrimsAndRefusesBlank) {
  TestState t;
  auto m = t.make_meeting();
  auto id = json::quote(m.id);
  auto renamed = parse_ok(t.call("rename_meeting", args({{"id", id}, {"title", R"("  План  ")"}})));
  EXPECT_EQ(renamed.find("title")->string, "План");
  auto blank = t.call("rename_meeting", args({{"id", id}, {"title", R"("   ")"}}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "название не может быть пустым");
  // Read from the store, to show that the refused blank title did not replace the one saved
  // before.
  EXPECT_EQ(t.store().load_meeting(m.id)->meeting.title, "План");
}

TEST(MeetingCommands, UnknownIdsGiveTheNotFoundText) {
  TestState t;
  // The other arguments are valid, so the unknown id is the only reason left to refuse. save_note,
  // for one, must not create a meeting for it.
  const std::pair<std::string, std::string> calls[] = {
      {"get_meeting", R"({"id": "20990101-000000"})"},
      {"rename_meeting", R"({"id": "20990101-000000", "title": "x"})"},
      {"delete_meeting", R"({"id": "20990101-000000"})"},
      {"save_note", R"({"id": "20990101-000000", "text": ""})"},
      {"remove_section", R"({"id": "20990101-000000", "heading": "A"})"},
      {"add_marker", R"({"id": "20990101-000000", "ms": 0})"},
      {"set_markers", R"({"id": "20990101-000000", "markers": []})"},
      {"open_folder", R"({"id": "20990101-000000"})"},
      {"playback", R"({"id": "20990101-000000"})"},
  };
  for (const auto& [command, a] : calls) {
    auto answer = t.call(command, a);
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "встреча «20990101-000000» не найдена") << command;
  }
  EXPECT_FALSE(has_jobs(*t.state));  // the failed deletion left no entry
}

TEST(MeetingCommands, DeleteRespectsRecordingAndJobs) {
  TestState t;
  auto m = t.make_meeting();
  std::string a = args({{"id", json::quote(m.id)}});

  t.start_recording(m.id);
  EXPECT_EQ(t.call("delete_meeting", a).error(), "Сначала останови запись");
  t.stop_recording();

  {
    // The guard lives only in this block. Its end frees the id, and the same deletion then
    // succeeds below.
    auto job = begin_job(*t.state, m.id);
    ASSERT_TRUE(job);
    EXPECT_EQ(t.call("delete_meeting", a).error(), kJobBusy);
  }
  EXPECT_TRUE(std::filesystem::exists(t.store().root() / m.id));
  ASSERT_TRUE(t.call("delete_meeting", a));
  EXPECT_FALSE(std::filesystem::exists(t.store().root() / m.id));
  // A successful deletion must leave no job entry either, or the registry would report work for a
  // meeting that is gone.
  EXPECT_FALSE(has_jobs(*t.state));
}

TEST(MeetingCommands, MarkerPositionsAndTexts) {
  TestState t;
  auto m = t.make_meeting();
  auto id = json::quote(m.id);
  const std::string long_text(300, 'a');

  // Without "ms" the marker takes the recorder's position, which exists only while this very
  // meeting is being recorded. A null "ms" counts as left out, as the next call shows.
  EXPECT_EQ(t.call("add_marker", args({{"id", id}})).error(),
            "Запись не идёт — отметь место в проигрывателе");
  t.start_recording("20000101-000000");  // another meeting records
  EXPECT_EQ(t.call("add_marker", args({{"id", id}, {"ms", "null"}})).error(),
            "Запись не идёт — отметь место в проигрывателе");
  t.start_recording(m.id, 4200);
  parse_ok(t.call("add_marker", args({{"id", id}, {"text", R"("  первый  ")"}})));
  // An explicit 4200 equals the recorder's position used by the marker before, which sets up the
  // tie checked below. The null text is stored as an empty one.
  parse_ok(t.call("add_marker", args({{"id", id}, {"ms", "4200"}, {"text", "null"}})));
  auto last = parse_ok(
      t.call("add_marker", args({{"id", id}, {"ms", "0"}, {"text", json::quote(long_text)}})));
  // Markers are kept in order of time, not of arrival: the one added last has ms 0 and comes
  // first.
  const auto& markers = last.find("markers")->items;
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers[0].find("ms")->unsigned_number, 0u);
  EXPECT_EQ(markers[0].find("text")->string.size(), 300u);  // add_marker does not cut
  EXPECT_EQ(markers[1].find("text")->string, "первый");     // recorder position, trimmed
  EXPECT_EQ(markers[1].find("ms")->unsigned_number, 4200u);
  EXPECT_EQ(markers[2].find("text")->string, "");  // same ms: after the older one

  // set_markers takes a marker as a [ms, text] pair or as an object, even mixed in one list. It
  // sorts them, so 9 and 3 come back as 3 and 9, trims the text and, unlike add_marker, cuts it to
  // 200 characters.
  auto replaced =
      parse_ok(t.call("set_markers", args({{"id", id},
                                           {"markers", "[[9, \" b \"], {\"ms\": 3, \"text\": " +
                                                           json::quote(long_text) + "}]"}})));
  const auto& now = replaced.find("markers")->items;
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].find("ms")->unsigned_number, 3u);
  EXPECT_EQ(now[0].find("text")->string.size(), 200u);
  EXPECT_EQ(now[1].find("text")->string, "b");
}

TEST(MeetingCommands, NotesAreWrittenUnchangedAndSectionsRemoved) {
  TestState t;
  auto m = t.make_meeting();
  auto id = json::quote(m.id);
  // The blank lines at both ends and the repeated heading A matter: saving must keep them exactly,
  // and the removal below must deal with them.
  const std::string note = "\n\nвступление\n\n## A\nтекст\n\n## B\nещё\n\n## A\nвторой\n\n";
  parse_ok(t.call("save_note", args({{"id", id}, {"text", json::quote(note)}})));
  auto view = parse_ok(t.call("get_meeting", args({{"id", id}})));
  EXPECT_EQ(view.find("note")->string, note);
  EXPECT_FALSE(view.find("voices")->boolean);

  auto removed = t.call("remove_section", args({{"id", id}, {"heading", R"("A")"}}));
  ASSERT_TRUE(removed);
  // Both sections under A go, not just the first. The result also loses the blank lines at the
  // start and ends in a single newline.
  EXPECT_EQ(*removed, json::quote("вступление\n\n## B\nещё\n"));

  parse_ok(t.call("save_note", args({{"id", id}, {"text", R"("")"}})));
  EXPECT_EQ(parse_ok(t.call("get_meeting", args({{"id", id}}))).find("note")->string, "");
}

TEST(MeetingCommands, ANoteThatIsNotTextIsNeverShownAsEmpty) {
  TestState t;
  auto m = t.make_meeting();
  auto id = json::quote(m.id);
  auto note = t.store().root() / m.id / "note.md";
  // The bytes \xff\xfe are not valid UTF-8. The heading A is there, so remove_section has
  // something to remove and must refuse because of the bytes, not for want of a section.
  TestState::write(note, "## A\n\xff\xfe broken\n");

  auto view = t.call("get_meeting", args({{"id", id}}));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().rfind("файл встречи: ", 0), 0u) << view.error();
  auto removed = t.call("remove_section", args({{"id", id}, {"heading", R"("A")"}}));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().rfind("файл встречи: ", 0), 0u);

  std::filesystem::remove(note);  // a missing note is an empty one
  EXPECT_EQ(parse_ok(t.call("get_meeting", args({{"id", id}}))).find("note")->string, "");
}

TEST(MeetingCommands, ListIsNewestFirstAndEmptyWithoutAFolder) {
  TestState t;
  // No meeting has been created yet, and that gives an empty list, not an error.
  EXPECT_EQ(*t.call("list_meetings"), "[]");
  // The older meeting is created first, so a list in order of creation would fail the check below.
  auto a = t.store().create_meeting("старая", DateTime::from_unix(1700000000));
  auto b = t.store().create_meeting("новая", DateTime::from_unix(1800000000));
  ASSERT_TRUE(a && b);
  auto list = parse_ok(t.call("list_meetings"));
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].find("title")->string, "новая");
}

}  // namespace
}  // namespace dazo
