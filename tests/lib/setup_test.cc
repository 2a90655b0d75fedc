/*
 * Checks how the folders are derived from the environment and how start-up builds the application
 * state on top of them. The ResolveFolders tests pass hand-made Environment values to
 * resolve_folders and compare paths. The SetupState tests hand setup_state folders under a
 * temporary directory and look at the store root, settings path, asset folders and model path it
 * arrives at. What a test puts on disk, be it a settings file or a meeting still marked as
 * recording, has to be there before setup_state runs, since start-up is what reads it.
 */
#include "app/lib/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "app/lib/recording_app.h"
#include "app/lib/runtime.h"
#include "app/store/meeting_store.h"
#include "tests/support/temp_dir.h"

namespace dazo {
namespace {

namespace fs = std::filesystem;

TEST(ResolveFolders, FollowsXdgAndFallsBackToHome) {
  struct Case {
    const char* name;
    Environment env;
    fs::path config, data;
    std::optional<fs::path> resources;
  };
  // Without an override the resource folder follows from the program's path: /opt/dazo/bin/dazo
  // loses its last two parts and gains share/org.zandrik.dazo. An override is used as given, with
  // no application id added.
  const Case cases[] = {
      {"xdg set",
       {"/x/conf", "/x/data", "/home/u", std::nullopt, "/opt/dazo/bin/dazo"},
       "/x/conf/org.zandrik.dazo",
       "/x/data/org.zandrik.dazo",
       fs::path("/opt/dazo/share/org.zandrik.dazo")},
      {"xdg unset",
       {std::nullopt, std::nullopt, "/home/u", std::nullopt, "/usr/bin/dazo"},
       "/home/u/.config/org.zandrik.dazo",
       "/home/u/.local/share/org.zandrik.dazo",
       fs::path("/usr/share/org.zandrik.dazo")},
      {"xdg empty or relative is ignored",
       {"", "rel/data", "/home/u", std::nullopt, ""},
       "/home/u/.config/org.zandrik.dazo",
       "/home/u/.local/share/org.zandrik.dazo",
       std::nullopt},
      {"resource override",
       {"/c", "/d", std::nullopt, "/res", "/usr/bin/dazo"},
       "/c/org.zandrik.dazo",
       "/d/org.zandrik.dazo",
       fs::path("/res")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folders = resolve_folders(c.env);
    ASSERT_TRUE(folders) << folders.error();
    EXPECT_EQ(folders->config_dir, c.config);
    EXPECT_EQ(folders->data_dir, c.data);
    EXPECT_EQ(folders->resource_dir, c.resources);
  }
}

TEST(ResolveFolders, FailsWithoutAnyHome) {
  Environment env;
  EXPECT_FALSE(resolve_folders(env));
  // One known folder is not enough: the call fails as a whole instead of returning a half-filled
  // result.
  env.xdg_config_home = "/c";
  EXPECT_FALSE(resolve_folders(env));  // the data folder is still unknown
}

class SetupState : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    folders_ = {root_ / "config", root_ / "data", root_ / "res"};
  }
  // Makes the parent folder first, because ofstream creates none. The stream is a temporary, so
  // the text is flushed and the file closed before setup_state reads it.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  testing::TempDir temp_;
  fs::path root_;
  Folders folders_;
};

TEST_F(SetupState, ChoosesTheMeetingsFolderFromTheSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // none: no file
    fs::path expected;
  };
  const std::string elsewhere = (root_ / "elsewhere").native();
  const Case cases[] = {
      {"no file", std::nullopt, root_ / "data/meetings"},
      {"blank storage_dir", R"({"storage_dir": "  "})", root_ / "data/meetings"},
      {"broken file", "{not json", root_ / "data/meetings"},
      {"stored folder", R"({"storage_dir": ")" + elsewhere + R"("})", elsewhere},
      {"folder with a NUL", R"({"storage_dir": ")" + elsewhere + R"(\u0000x"})",
       root_ / "data/meetings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the settings file of the case before must go first.
    fs::remove_all(folders_.config_dir);
    if (c.settings) write(folders_.config_dir / "settings.json", *c.settings);
    auto app = std::make_shared<RecordingApp>();
    auto state = setup_state(app, folders_, {});
    EXPECT_EQ(state->store_handle()->root(), c.expected);
    EXPECT_EQ(state->settings_path, root_ / "config/settings.json");
    EXPECT_EQ(state->default_dir, root_ / "data/meetings");
    EXPECT_EQ(state->voices_model, root_ / "res/models/voices.onnx");
    ASSERT_EQ(app->asset_dirs().size(), 1u);
    EXPECT_EQ(app->asset_dirs()[0], c.expected);
    EXPECT_FALSE(fs::exists(c.expected));  // start-up creates no folder
    state->runtime->wait_idle();
  }
}

TEST_F(SetupState, NoResourceFolderLeavesTheModelPathEmpty) {
  folders_.resource_dir.reset();
  auto state = setup_state(nullptr, folders_, {});
  EXPECT_TRUE(state->voices_model.empty());
}

TEST_F(SetupState, RepairsMeetingsLeftRecording) {
  // With no settings file the state opens data/meetings, so the meeting has to be created in that
  // same folder.
  MeetingStore store(root_ / "data/meetings");
  auto created = store.create_meeting("Встреча", DateTime::now());
  ASSERT_TRUE(created);
  ASSERT_TRUE(store.set_recording(created->id, true, {}));

  auto state = setup_state(nullptr, folders_, {});
  auto view = state->store_handle()->load_meeting(created->id);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->meeting.recording);
}

TEST(RecordingApp, KeepsEventsAndRefusesBadNames) {
  RecordingApp app;
  // The two names differ in the blank, and the refused one leaves no trace among the events.
  EXPECT_TRUE(app.emit_event("dazo://progress", "{}"));
  EXPECT_FALSE(app.emit_event("dazo progress", "{}"));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "dazo://progress");
}

}  // namespace
}  // namespace dazo
