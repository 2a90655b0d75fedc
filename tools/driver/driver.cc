// dazo-driver: the program's state and real command dispatcher without the
// window, driven by JSON lines on standard input. A test tool.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.h"
#include "app/keys/memory_key_store.h"
#include "app/lib/app_handle.h"
#include "app/lib/runtime.h"
#include "app/lib/setup.h"
#include "app/lib/shell_opener.h"
#include "core/json.h"
#include "platform/pulse/pulse_capture.h"
#include "platform/secret_service/os_key_store.h"
#include "platform/xdg_shell/xdg_shell_opener.h"

namespace dazo {
namespace {

constexpr const char* kUsage =
    R"(usage: dazo-driver [--memory-keys] [--record-shell] [--silence-ms N]

Builds the application state as the program's start-up does (folders from
XDG_CONFIG_HOME / XDG_DATA_HOME, else ~/.config and ~/.local/share, plus
"org.zandrik.dazo"; the resource folder from DAZO_RESOURCE_DIR when set,
else the one of the build this driver belongs to),
then reads one JSON object per line on standard input:

  {"cmd": "<command>", "args": {...}}           args may be left out: {}
  {"cmd": "<command>", "args": {...}, "async": true}
  {"cmd": "<command>", "bytes": "<text>"}        a raw-bytes payload

and writes one JSON line per answer and per event on standard output:

  {"cmd": "<command>", "ok": <reply>}
  {"cmd": "<command>", "err": "<text>"}
  {"event": "<name>", "payload": <payload>}

A command that runs as a task is waited for before the next line is read,
unless its line has "async": true (so that cancel_job can reach a running
job). At the end of the input every answer still due is waited for.
A line that is not such an object is answered {"cmd": null, "err": "<why>"}.

  --memory-keys   keep the OpenRouter key in memory, not in the Secret Service
  --record-shell  print {"shell": "<path or address>"} instead of starting
                  xdg-open for open_folder
  --silence-ms N  report a recording's track as silent after N ms of quiet
                  instead of 60 s
  --help          this text
)";

// One writer of standard output, so that answer and event lines never mix.
class Output {
 public:
  // The text, its newline and the flush happen under one lock, so lines from different threads
  // can't interleave, and a reader on a pipe gets each line at once rather than when a buffer
  // fills. The text must hold no newline of its own, or one answer would read as two lines.
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Stands in for the window's side of the program: an event delivered to it becomes one output line
// through the same Output as the answers.
class DriverApp final : public AppHandle {
 public:
  explicit DriverApp(Output& out) : out_(out) {}
  void allow_asset_dir(const std::filesystem::path&) override {}

 protected:
  Result<void, std::string> deliver(std::string_view name, std::string payload_json) override {
    // The name is quoted here, but the payload is pasted in as it comes, so it must already be
    // valid JSON: name x with payload {"a":1} gives {"event":"x","payload":{"a":1}}.
    out_.line("{\"event\":" + json::quote(name) + ",\"payload\":" + payload_json + "}");
    return {};
  }

 private:
  Output& out_;
};

// Reports what would have been opened and returns success, so the calling command carries on as if
// the folder or address had been opened.
class RecordedShell final : public ShellOpener {
 public:
  explicit RecordedShell(Output& out) : out_(out) {}
  Result<void, std::string> open_folder(const std::filesystem::path& dir) override {
    out_.line("{\"shell\":" + json::quote(dir.native()) + "}");
    return {};
  }
  Result<void, std::string> open_uri(std::string_view uri) override {
    out_.line("{\"shell\":" + json::quote(uri) + "}");
    return {};
  }

 private:
  Output& out_;
};

// Answers still due, so that a line can wait for its own and the end of
// input for all of them.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    changed_.notify_all();
  }
  // The count is tested before sleeping, so an answer that arrived before this call is not missed;
  // with nothing due it returns at once.
  void wait_all() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Unsigned, so add and done must pair exactly: a done too many would wrap to a huge number and
  // wait_all would never return.
  std::size_t count_ = 0;
};

struct Line {
  std::string cmd;
  Payload payload;
  bool async = false;
};

// Turns one input line into a command, or into the text of the error answer. Members other than
// cmd, args, bytes and async are ignored.
Result<Line, std::string> read_line(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return err(std::move(value).error());
  if (value->kind != json::Value::Kind::Object) {
    return err(json::invalid_type(*value, "an object {\"cmd\", \"args\"}"));
  }
  Line line;
  const json::Value* cmd = value->find("cmd");
  if (cmd == nullptr || cmd->kind != json::Value::Kind::String) {
    return err(std::string("\"cmd\" must be a string"));
  }
  line.cmd = cmd->string;
  const json::Value* bytes = value->find("bytes");
  const json::Value* args = value->find("args");
  // When a line has both, "bytes" wins and "args" is not looked at. Missing or null args become an
  // empty object, so the dispatcher still gets an object payload.
  if (bytes != nullptr) {
    if (bytes->kind != json::Value::Kind::String)
      return err(std::string("\"bytes\" must be a string"));
    line.payload = RawBytes{bytes->string};
  } else if (args == nullptr || args->is_null()) {
    line.payload = json::Value::object();
  } else {
    line.payload = *args;
  }
  if (const json::Value* async = value->find("async"); async != nullptr) {
    if (async->kind != json::Value::Kind::Bool)
      return err(std::string("\"async\" must be a boolean"));
    line.async = async->boolean;
  }
  return line;
}

// Returns 0 at the end of the input or after --help, 2 for a bad option and 101 when the folders
// can't be resolved.
int run(int argc, char** argv) {
  bool memory_keys = false;
  bool record_shell = false;
  std::optional<long> silence_ms;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--memory-keys") {
      memory_keys = true;
    } else if (arg == "--record-shell") {
      record_shell = true;
    } else if (arg == "--silence-ms" && i + 1 < argc) {
      char* end = nullptr;
      long ms = std::strtol(argv[++i], &end, 10);
      // The ++i above has moved i on to the value. For "abc" nothing is converted and end stays at
      // its start; for "50ms" end stops at the m; both are refused, as are 0 and negatives.
      if (end == argv[i] || *end != '\0' || ms <= 0) {
        std::fprintf(stderr, "dazo-driver: --silence-ms needs a positive number\n");
        return 2;
      }
      silence_ms = ms;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "dazo-driver: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // Declared before the app, the shell and the answer callbacks, which hold references to it, so
  // it is destroyed after the locals below.
  Output out;
  Environment env = Environment::from_process();
  // Never installed, so no share/ lies beside its folder: the resources are
  // those of the build it belongs to, found from where it runs as the
  // program finds its own.
  if ((!env.resource_dir || env.resource_dir->empty()) && !env.executable.empty()) {
    env.resource_dir =
        (env.executable.parent_path() / DAZO_BUILD_RESOURCES).lexically_normal().native();
  }
  auto folders = resolve_folders(env);
  if (!folders) {
    std::fprintf(stderr, "dazo-driver: %s\n", folders.error().c_str());
    return 101;
  }
  App app = std::make_shared<DriverApp>(out);
  Services services;
  if (memory_keys) {
    services.keys = std::make_shared<MemoryKeyStore>();
  } else {
    services.keys = std::make_shared<OsKeyStore>();
  }
  if (record_shell) {
    services.shell = std::make_shared<RecordedShell>(out);
  } else {
    services.shell = std::make_shared<XdgShellOpener>();
  }
  services.capture = std::make_shared<PulseCapture>();
  auto state = setup_state(app, *folders, std::move(services));
  // Set before the first line is read, so no command from the input can run with the default.
  if (silence_ms) state->recorder_silence = std::chrono::milliseconds(*silence_ms);

  Outstanding outstanding;
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto line = read_line(text);
    // A bad line gets its error answer and reading goes on; it never touches the counters.
    if (!line) {
      out.line("{\"cmd\":null,\"err\":" + json::quote(line.error()) + "}");
      continue;
    }
    // One counter for this line, beside the one for the whole run. It is shared with the callback
    // because an async answer may come after this loop pass has ended.
    auto answered = std::make_shared<Outstanding>();
    // Both counts go up before the dispatch, since the answer may arrive before dispatch_command
    // returns.
    answered->add();
    outstanding.add();
    std::string name = line->cmd;
    Call call{line->cmd, std::move(line->payload), app,
              [&out, &outstanding, answered, name](Answer answer) {
                if (answer) {
                  // A reply is already JSON and goes in unquoted; an error is plain text and is
                  // quoted. The line is written before the counts drop, so a waiter wakes only
                  // once the answer is out.
                  out.line("{\"cmd\":" + json::quote(name) + ",\"ok\":" + answer.value() + "}");
                } else {
                  out.line("{\"cmd\":" + json::quote(name) +
                           ",\"err\":" + json::quote(answer.error()) + "}");
                }
                answered->done();
                outstanding.done();
              }};
    if (dispatch_command(state, std::move(call)) == Dispatch::NotHandled) {
      // The window's framework answers unknown names; here the driver does.
      out.line("{\"cmd\":" + json::quote(name) + ",\"err\":" + json::quote(not_found_text(name)) +
               "}");
      // Settles both counts by hand for a command nobody took; otherwise the final wait would
      // never end.
      answered->done();
      outstanding.done();
      continue;
    }
    if (!line->async) answered->wait_all();
  }
  // The callbacks use out and outstanding, both locals of this function, so it must not return
  // while an answer is due.
  outstanding.wait_all();
  state->runtime->wait_idle();
  return 0;
}

}  // namespace
}  // namespace dazo

int main(int argc, char** argv) { return dazo::run(argc, argv); }
