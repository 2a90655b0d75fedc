// A throw-away application state for command tests: its own folders under
// /tmp, an in-memory key store, a recording shell and a fake recorder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/keys/memory_key_store.h"
#include "app/lib/recording_app.h"
#include "app/lib/runtime.h"
#include "app/lib/setup.h"
#include "app/lib/shell_opener.h"
#include "app/store/meeting_store.h"
#include "core/json.h"
#include "tests/support/temp_dir.h"

namespace dazo::testing {

namespace fs = std::filesystem;

// The reply of a command that must succeed, as JSON.
inline json::Value parse_ok(const Answer& a) {
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns one. On failure the caller goes on with a default value.
  EXPECT_TRUE(a) << (a ? "" : a.error());
  if (!a) return {};
  auto v = json::parse(*a);
  EXPECT_TRUE(v);
  return v ? *v : json::Value{};
}

// Opens nothing: folders and URIs are appended to one list in call order, and each call reports
// success.
class FakeShell final : public ShellOpener {
 public:
  Result<void, std::string> open_folder(const fs::path& dir) override {
    opened.push_back(dir.native());
    return {};
  }
  Result<void, std::string> open_uri(std::string_view uri) override {
    opened.emplace_back(uri);
    return {};
  }
  std::vector<std::string> opened;
};

// Stands still at the position it was given and yields no tracks when stopped.
class FakeRecorder final : public Recorder {
 public:
  explicit FakeRecorder(std::uint64_t position) : position_(position) {}
  void set_paused(bool p) override { paused_ = p; }
  bool paused() const override { return paused_; }
  std::uint64_t position_ms() const override { return position_; }
  std::vector<RecordedTrack> stop() override { return {}; }

 private:
  // Atomic so that one thread can read the flag while another sets it.
  std::atomic<bool> paused_ = false;
  std::uint64_t position_;
};

class TestState {
 public:
  TestState() {
    root = temp.path();
    keys = std::make_shared<MemoryKeyStore>();
    shell = std::make_shared<FakeShell>();
    app = std::make_shared<RecordingApp>();
    // The three folders lie under the temporary one, so a test does not touch the user's own
    // files.
    Folders folders{root / "config", root / "data", root / "res"};
    state = setup_state(app, folders, Services{keys, shell, nullptr, nullptr});
  }
  // Background work may still use the state and its folders, so it has to finish before the
  // members are destroyed.
  ~TestState() { state->runtime->wait_idle(); }

  // Call this again after a command that swaps the store; a kept reference would still mean the
  // old one.
  MeetingStore& store() { return *state->store_handle(); }

  Meeting make_meeting(const std::string& title = "Встреча") {
    auto m = store().create_meeting(title, DateTime::now());
    // A test cannot go on without its meeting, and this return type has no room for an error.
    if (!m) std::abort();
    return *m;
  }

  void start_recording(const std::string& id, std::uint64_t position = 0) {
    // Commands may look at the recording from other threads, so tests change it under the same
    // lock.
    std::lock_guard lock(state->recording_lock);
    state->recording =
        Recording{id, std::make_unique<FakeRecorder>(position), std::nullopt, DateTime::now()};
  }
  void stop_recording() {
    std::lock_guard lock(state->recording_lock);
    state->recording.reset();
  }

  // Sends one call through the real dispatcher and waits for its answer.
  // An unknown name answers with the framework's text.
  Answer call(const std::string& name, const std::string& args_json = "{}") {
    auto args = json::parse(args_json);
    if (!args) return err("bad test args: " + args.error());
    return call_payload(name, *args);
  }
  Answer call_payload(const std::string& name, Payload payload) {
    // The callback holds this local promise by reference, which works because get() below blocks
    // until the answer is set. A command that never answers would hang the test, and a second
    // answer would throw.
    std::promise<Answer> promise;
    auto future = promise.get_future();
    auto respond = [&promise](Answer a) { promise.set_value(std::move(a)); };
    if (dispatch_command(state, Call{name, std::move(payload), app, respond}) ==
        Dispatch::NotHandled) {
      return err(not_found_text(name));
    }
    return future.get();
  }

  static void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of the statement, so the bytes are in the file on
    // return.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  TempDir temp;  // first: removed after everything that uses it
  fs::path root;
  std::shared_ptr<MemoryKeyStore> keys;
  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<RecordingApp> app;
  std::shared_ptr<AppState> state;
};

}  // namespace dazo::testing
