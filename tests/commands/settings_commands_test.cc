/*
 * Drives the settings and folder commands through the real dispatcher and checks three things
 * after each call: the answer text, the settings file on disk and the folder the live meeting
 * store uses. Each test builds its own TestState, so folders, keys and shell are not shared
 * between tests. Saving settings only writes the file, whereas set_storage_dir moves the meetings,
 * records the folder and swaps the store. A refused move must leave all of these as they were.
 */
#include "app/commands/settings_commands.h"

#include <gtest/gtest.h>

#include "app/commands/job_registry.h"
#include "app/lib/build_info.h"
#include "core/files.h"
#include "test_state.h"
#include "tests/support/fake_capture.h"

namespace dazo {
namespace {

namespace fs = std::filesystem;
using testing::parse_ok;
using testing::TestState;

// Quoting through json::quote lets a path with spaces or a NUL byte reach the command intact.
std::string path_arg(const std::string& p) { return "{\"path\": " + json::quote(p) + "}"; }

// Reads the file afresh instead of asking the state. The marker text keeps a failed load apart
// from an empty folder, which stands for the default one.
std::string stored_dir(TestState& t) {
  auto s = load_settings(t.state->settings_path);
  return s ? s->storage_dir : "<unreadable>";
}

TEST(GetSettings, DefaultsWithoutFileOrKey) {
  TestState t;
  auto view = parse_ok(t.call("get_settings"));
  // The exact count makes a newly added member fail here until the test is updated.
  ASSERT_EQ(view.members.size(), 5u);
  EXPECT_EQ(view.find("settings")->find("ai_model")->string, "anthropic/claude-opus-5.5");
  EXPECT_TRUE(view.find("openrouter_key")->is_null());
  EXPECT_EQ(view.find("meetings_dir")->string, (t.root / "data/meetings").native());
  EXPECT_EQ(view.find("default_meetings_dir")->string, (t.root / "data/meetings").native());
  // The page shows the recorder by this answer: a state without capture has none.
  ASSERT_EQ(view.find("capture_supported")->kind, json::Value::Kind::Bool);
  EXPECT_FALSE(view.find("capture_supported")->boolean);
  // Put in after the first call on purpose: the answer must follow the state at the time of each
  // call.
  t.state->capture = std::make_shared<testing::FakeCapture>();
  EXPECT_TRUE(parse_ok(t.call("get_settings")).find("capture_supported")->boolean);
}

TEST(GetSettings, KeysAreMaskedAndStoreFailuresReported) {
  TestState t;
  // Twelve characters are hidden whole, because showing the first eight and last four would reveal
  // all of them. At thirteen the form changes: abcdefgh, an ellipsis, then jklm.
  const struct {
    std::string key, shown;
  } cases[] = {
      {"abcdefghijkl", "••••••••••••"},
      {"abcdefghijklm", "abcdefgh…jklm"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(t.keys->set("openrouter", c.key));
    EXPECT_EQ(parse_ok(t.call("get_settings")).find("openrouter_key")->string, c.shown);
  }
  // An unreachable key store must fail the call, not look like a key that was never set.
  t.keys->fail_with("нет связи");
  EXPECT_EQ(t.call("get_settings").error(), "хранилище ключей ОС: нет связи");
}

TEST(GetSettings, BrokenSettingsFileFailsTheWholeView) {
  TestState t;
  TestState::write(t.state->settings_path, "{broken");
  auto answer = t.call("get_settings");
  ASSERT_FALSE(answer);
  // Finding the prefix at position 0 is a starts-with check; the rest of the message is the
  // parser's detail and is not pinned.
  EXPECT_EQ(answer.error().rfind("файл настроек повреждён: ", 0), 0u);
}

TEST(SaveSettings, ValidatesAndDoesNotMoveTheStore) {
  TestState t;
  auto bad = t.call("save_settings", R"({"settings": {"language": "rus"}})");
  EXPECT_EQ(bad.error(), "язык «rus» — нужен двухбуквенный код вроде ru или en, или пусто");
  EXPECT_FALSE(fs::exists(t.state->settings_path));
  // A settings object with a single field is accepted.
  ASSERT_TRUE(t.call("save_settings", R"({"settings": {"storage_dir": "/elsewhere"}})"));
  EXPECT_EQ(stored_dir(t), "/elsewhere");
  // The running store keeps its root even though the file now names another folder.
  EXPECT_EQ(t.store().root(), t.root / "data/meetings");
}

TEST(SetStorageDir, RefusalsComeInOrderAndChangeNothing) {
  TestState t;
  auto m = t.make_meeting();
  const std::string target = (t.root / "new").native();

  t.start_recording(m.id);
  // The recording and this job are active together, so the first refusal shows that the recording
  // is checked first. The job belongs to another meeting id and still blocks the move. It ends
  // when its handle is moved into the short scope below and destroyed.
  auto job = begin_job(*t.state, "20000101-000000");
  ASSERT_TRUE(job);
  EXPECT_EQ(t.call("set_storage_dir", path_arg(target)).error(), "Сначала останови запись");
  t.stop_recording();
  EXPECT_EQ(t.call("set_storage_dir", path_arg(target)).error(),
            "Дождись, пока закончится расшифровка или ответ ИИ");
  { auto done = std::move(job).value(); }

  EXPECT_EQ(t.call("set_storage_dir", path_arg("relative/dir")).error(), kStorageDirNotAbsolute);
  // Trimming the blanks leaves a path that is still relative.
  EXPECT_EQ(t.call("set_storage_dir", path_arg("  ./here ")).error(), kStorageDirNotAbsolute);
  // Saved, the folder before the NUL would be used while the text names another.
  EXPECT_EQ(t.call("set_storage_dir", path_arg(target + std::string("\0/elsewhere", 11))).error(),
            kStorageDirHasNul);

  // Settings that could not be saved afterwards are refused before the move.
  TestState::write(t.state->settings_path, R"({"ai_model": "  "})");
  // The file is valid JSON here, but a model name made of blanks counts as empty.
  EXPECT_EQ(t.call("set_storage_dir", path_arg(target)).error(),
            "поле «модель ИИ» не может быть пустым");
  TestState::write(t.state->settings_path, "{broken");
  EXPECT_EQ(t.call("set_storage_dir", path_arg(target)).error().rfind("файл настроек повреждён", 0),
            0u);
  // Removed so that the last check of this test can tell whether a refused move wrote the file.
  fs::remove(t.state->settings_path);

  // A target at or inside a meeting folder of the current root.
  const std::string inside[] = {(t.store().root() / m.id).native(),
                                (t.store().root() / m.id / "audio/sub").native()};
  // Moving the root into one of its own meeting folders would make a folder its own descendant.
  for (const auto& p : inside) {
    auto answer = t.call("set_storage_dir", path_arg(p));
    ASSERT_FALSE(answer) << p;
    EXPECT_EQ(answer.error().rfind("файл встречи: ", 0), 0u) << answer.error();
  }

  EXPECT_TRUE(fs::exists(t.root / "data/meetings" / m.id / "meeting.json"));
  EXPECT_EQ(t.store().root(), t.root / "data/meetings");
  EXPECT_FALSE(fs::exists(t.state->settings_path));
}

TEST(SetStorageDir, MovesMeetingsSavesTheFolderAndSwapsTheStore) {
  TestState t;
  auto m = t.make_meeting();
  const fs::path target = t.root / "new folder";
  // The blanks around the path are trimmed while the one inside "new folder" stays, and the answer
  // is the trimmed path as a JSON string.
  auto answer = t.call("set_storage_dir", path_arg("  " + target.native() + "  "));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json::quote(target.native()));
  EXPECT_EQ(t.store().root(), target);
  EXPECT_TRUE(fs::exists(target / m.id / "meeting.json"));
  EXPECT_EQ(stored_dir(t), target.native());
  ASSERT_FALSE(t.app->asset_dirs().empty());
  // The app must have been given the new folder as an asset directory, as its latest entry.
  EXPECT_EQ(t.app->asset_dirs().back(), target);
  // Finds the meeting through the swapped store, not only on disk.
  EXPECT_TRUE(t.call("get_meeting", "{\"id\": " + json::quote(m.id) + "}"));

  // The same folder again: nothing to move, still a success.
  EXPECT_EQ(*t.call("set_storage_dir", path_arg(target.native())), json::quote(target.native()));
}

TEST(SetStorageDir, TheDefaultFolderIsStoredAsEmpty) {
  // Three of these are JSON values pasted into the arguments as they stand; "absent" and
  // "default-with-slash" are markers that build their own arguments below.
  const std::string forms[] = {"null", "absent", "\"\"", "\"   \"", "default-with-slash"};
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    TestState t;
    auto m = t.make_meeting();
    // Leaves the default folder first, so that returning to it has a meeting to move and a stored
    // path to clear.
    ASSERT_TRUE(t.call("set_storage_dir", path_arg((t.root / "away").native())));
    std::string arg = form == "default-with-slash"
                          ? path_arg((t.root / "data/meetings").native() + "/")
                      : form == "absent" ? "{}"
                                         : "{\"path\": " + form + "}";
    auto answer = t.call("set_storage_dir", arg);
    ASSERT_TRUE(answer) << answer.error();
    // The default is stored as an empty string and not as its path, even when the path was given
    // outright with a trailing slash.
    EXPECT_EQ(stored_dir(t), "");
    EXPECT_TRUE(fs::exists(t.root / "data/meetings" / m.id / "meeting.json"));
  }
}

TEST(SetStorageDir, ANameTakenInTheTargetStopsTheMove) {
  TestState t;
  auto m = t.make_meeting();
  const fs::path target = t.root / "taken";
  // An empty folder with the meeting's id is enough to count as taken, so the move stops instead
  // of merging the two.
  fs::create_directories(target / m.id);
  auto answer = t.call("set_storage_dir", path_arg(target.native()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "файл встречи: в новой папке уже есть запись «" + m.id + "» — выбери пустую папку");
  EXPECT_EQ(t.store().root(), t.root / "data/meetings");
  EXPECT_FALSE(fs::exists(t.state->settings_path));
}

TEST(SetStorageDir, AMissingCurrentFolderMovesNothing) {
  TestState t;
  const fs::path target = t.root / "fresh";
  // No meeting was created, so there is nothing to move, yet the call must succeed and switch the
  // store.
  ASSERT_TRUE(t.call("set_storage_dir", path_arg(target.native())));
  EXPECT_EQ(t.store().root(), target);
}

TEST(OpenFolder, AMeetingFolderOrTheMeetingsFolder) {
  TestState t;
  auto m = t.make_meeting();
  ASSERT_TRUE(t.call("open_folder", "{\"id\": " + json::quote(m.id) + "}"));
  ASSERT_EQ(t.shell->opened.size(), 1u);
  EXPECT_EQ(t.shell->opened[0], (t.store().root() / m.id).native());
  // The folder itself remains. Without its meeting.json it no longer counts as a meeting, and the
  // command refuses to open it.
  fs::remove(t.store().root() / m.id / "meeting.json");
  EXPECT_EQ(t.call("open_folder", "{\"id\": " + json::quote(m.id) + "}").error(),
            "встреча «" + m.id + "» не найдена");
}

}  // namespace
}  // namespace dazo
