// End to end through dazo-driver: the real set-up and dispatcher, driven by
// JSON lines as the page would call them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "tests/e2e/driver_process.h"
#include "tests/support/temp_dir.h"

namespace dazo {
namespace {

namespace fs = std::filesystem;
using testing::Driver;

// Gives each test a temporary home of its own, where the driver keeps its data and settings, and
// uses sox to make the audio files to import.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { home_ = temp_.path(); }

  // Makes a stereo file of two mixed tones and returns its path. The sound is first written as
  // WAV; a name ending in .wav then needs only a rename, while for another one sox picks the
  // format from the extension and the WAV is removed. Both paths stand in single quotes in a shell
  // command, so a name must not contain one. The length goes into the command as given.
  fs::path tone(const std::string& name, const std::string& seconds) {
    // The longer name keeps the intermediate file apart from the result: "a.wav" is first made as
    // "a.wav.made.wav".
    fs::path wav = home_ / "in" / (name + ".made.wav");
    fs::create_directories(wav.parent_path());
    std::string cmd = "sox -D -r 44100 -c 2 -n '" + wav.native() + "' synth " + seconds +
                      " sine 300 sine 500 vol 0.4";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    fs::path out = home_ / "in" / name;
    if (out.extension() == ".wav") {
      fs::rename(wav, out);
    } else {
      std::string conv = "sox -D '" + wav.native() + "' '" + out.native() + "'";
      EXPECT_EQ(std::system(conv.c_str()), 0) << conv;
      fs::remove(wav);
    }
    return out;
  }

  testing::TempDir temp_;
  fs::path home_;
};

TEST_F(DriverTest, ImportPlayEditRenameDelete) {
  fs::path source = tone("Планёрка.flac", "1.5");
  Driver d(home_);

  auto meeting = d.ok("add_audio", "{\"path\": " + json::quote(source.native()) + "}");
  const std::string id = meeting.find("id")->string;
  // The title is the file name without its extension.
  EXPECT_EQ(meeting.find("title")->string, "Планёрка");
  ASSERT_EQ(meeting.find("audio")->items.size(), 1u);
  // Allows 2 ms either way around the 1.5 seconds asked of sox.
  EXPECT_NEAR(
      static_cast<double>(meeting.find("audio")->items[0].find("duration_ms")->unsigned_number),
      1500.0, 2.0);
  const fs::path folder = home_ / "data/org.zandrik.dazo/meetings" / id;
  EXPECT_TRUE(fs::exists(folder / "audio/Планёрка.flac"));
  const std::string id_arg = "{\"id\": " + json::quote(id) + "}";

  auto play = d.ok("playback", id_arg);
  ASSERT_EQ(play.find("tracks")->items.size(), 1u);
  EXPECT_EQ(play.find("tracks")->items[0].find("path")->string,
            (folder / "audio/Планёрка.flac").native());
  EXPECT_EQ(play.find("peaks")->items.size(), 1600u);
  EXPECT_TRUE(fs::exists(folder / "peaks.json"));

  // The quotes, the tab and the line breaks need escaping in JSON, so the note comes back equal
  // only if it survives both directions.
  const std::string note = "## Заметки\nобсудили \"план\"\tи сроки\n";
  d.ok("save_note", "{\"id\": " + json::quote(id) + ", \"text\": " + json::quote(note) + "}");
  auto view = d.ok("get_meeting", id_arg);
  EXPECT_EQ(view.find("note")->string, note);
  EXPECT_FALSE(view.find("voices")->boolean);

  // The spaces around the new title are trimmed. The list is asked afterwards to show that the
  // change was stored and not just echoed in the reply.
  auto renamed =
      d.ok("rename_meeting", "{\"id\": " + json::quote(id) + ", \"title\": \"  Итоги  \"}");
  EXPECT_EQ(renamed.find("title")->string, "Итоги");
  auto list = d.ok("list_meetings");
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].find("title")->string, "Итоги");

  // Deleting removes the folder with everything in it. After that the list is empty and the id is
  // answered with an error.
  EXPECT_TRUE(d.ok("delete_meeting", id_arg).is_null());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(d.ok("list_meetings").items.empty());
  EXPECT_EQ(d.error("get_meeting", id_arg), "встреча «" + id + "» не найдена");
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(DriverTest, LinesThatAreNotCommands) {
  Driver d(home_);
  // With no arguments given, error sends an empty object, so the id is missing.
  EXPECT_EQ(d.error("get_meeting"),
            "invalid args `id` for command `get_meeting`: command get_meeting missing required "
            "key id");
  // Command names are case-sensitive.
  EXPECT_EQ(d.error("Get_meeting"), "Command Get_meeting not found");
  // A line that cannot be parsed names no command, so its answer has a null "cmd" next to the
  // error. The driver goes on and answers the lines that follow.
  d.send("not json");
  auto bad = d.read_line();
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->find("cmd")->is_null());
  EXPECT_NE(bad->find("err"), nullptr);
  // A bytes payload in place of "args" has no keys to look up, which gives a message different
  // from the one for a missing id.
  d.send(R"({"cmd": "get_meeting", "bytes": "xyz"})");
  auto bytes = d.read_line();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find("err")->string,
            "invalid args `id` for command `get_meeting`: command get_meeting expected a value for "
            "key id but the IPC call used a bytes payload");
  // The driver reports the folder to open as a "shell" line ahead of the answer, and ok puts that
  // line into side_lines.
  auto shown = d.ok("open_folder");
  EXPECT_TRUE(shown.is_null());
  ASSERT_EQ(d.side_lines.size(), 1u);
  EXPECT_EQ(d.side_lines[0].find("shell")->string,
            (home_ / "data/org.zandrik.dazo/meetings").native());
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(DriverTest, AsyncLinesAreAnsweredBeforeTheEnd) {
  fs::path a = tone("a.wav", "0.5");
  fs::path b = tone("b.wav", "0.5");
  Driver d(home_);
  d.send(R"({"cmd": "add_audio", "args": {"path": )" + json::quote(a.native()) +
         R"(}, "async": true})");
  d.send(R"({"cmd": "add_audio", "args": {"path": )" + json::quote(b.native()) +
         R"(}, "async": true})");
  // This id belongs to neither import, yet the cancel is answered with "ok" and not with an error.
  d.send(R"({"cmd": "cancel_job", "args": {"id": "20000101-000000"}})");
  // The input ends while the imports may still be running. The driver has to answer all three
  // lines before it exits.
  d.close_input();
  int imports = 0, cancels = 0;
  // The answers may arrive in any order, so they are counted by command.
  while (auto line = d.read_answer()) {
    const std::string& cmd = line->find("cmd")->string;
    ASSERT_NE(line->find("ok"), nullptr) << cmd;
    if (cmd == "add_audio") ++imports;
    if (cmd == "cancel_job") ++cancels;
  }
  EXPECT_EQ(imports, 2);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(DriverTest, SettingsFollowTheEnvironment) {
  Driver d(home_);
  auto view = d.ok("get_settings");
  // Without a saved choice the meetings folder lies under the data folder of the test's home,
  // while the settings file checked below goes under its config folder.
  EXPECT_EQ(view.find("default_meetings_dir")->string,
            (home_ / "data/org.zandrik.dazo/meetings").native());
  // An object with a single setting is enough: the others may be left out.
  d.ok("save_settings", R"({"settings": {"language": "en"}})");
  EXPECT_TRUE(fs::exists(home_ / "config/org.zandrik.dazo/settings.json"));
  EXPECT_EQ(d.wait_exit(), 0);
}

}  // namespace
}  // namespace dazo
