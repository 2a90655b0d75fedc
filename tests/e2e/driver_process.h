// dazo-driver as a child process for end-to-end tests: one JSON line per
// command in, one per answer and event out.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "tests/support/driver_child.h"

namespace dazo::testing {

namespace fs = std::filesystem;

// Runs with its own HOME and XDG folders under `home` and the resource folder
// `home`/res; `extra_env` entries ("DAZO_OPENROUTER_BASE_URL=...") replace
// those of the same name, and a bare name ("DAZO_RESOURCE_DIR") leaves that
// variable out.
class Driver {
 public:
  Driver(const fs::path& home, std::vector<std::string> extra_args = {},
         std::vector<std::string> extra_env = {})
      : child_(DAZO_DRIVER_PATH, home, with_defaults(std::move(extra_args)),
               with_resources(home, std::move(extra_env))) {
    if (!child_.ok()) std::abort();
  }

  void send(const std::string& line) { child_.send(line); }
  void close_input() { child_.close_input(); }

  // The next output line, parsed; none at the end of the output.
  std::optional<json::Value> read_line() {
    auto text = child_.read_text();
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    EXPECT_TRUE(v) << *text;
    return v ? std::optional<json::Value>(*v) : std::optional<json::Value>(json::Value{});
  }

  // The next answer line; event and shell lines before it are kept aside.
  std::optional<json::Value> read_answer() {
    while (auto line = read_line()) {
      if (line->find("cmd") != nullptr) return line;
      side_lines.push_back(*line);
    }
    return std::nullopt;
  }

  // Sends a command and reads its answer line; "ok" gives the reply.
  json::Value ok(const std::string& cmd, const std::string& args = "{}") {
    send(R"({"cmd": )" + json::quote(cmd) + R"(, "args": )" + args + "}");
    auto line = read_answer();
    EXPECT_TRUE(line);
    if (!line) return {};
    EXPECT_EQ(line->find("cmd")->string, cmd);
    const json::Value* reply = line->find("ok");
    EXPECT_NE(reply, nullptr) << (line->find("err") ? line->find("err")->string : "");
    return reply ? *reply : json::Value{};
  }

  std::string error(const std::string& cmd, const std::string& args = "{}") {
    send(R"({"cmd": )" + json::quote(cmd) + R"(, "args": )" + args + "}");
    auto line = read_answer();
    if (!line || line->find("err") == nullptr) return "<no error>";
    return line->find("err")->string;
  }

  int wait_exit() { return child_.finish().status; }

  std::vector<json::Value> side_lines;

 private:
  static std::vector<std::string> with_defaults(std::vector<std::string> args) {
    args.insert(args.begin(), {"--memory-keys", "--record-shell"});
    return args;
  }
  static std::vector<std::string> with_resources(const fs::path& home,
                                                 std::vector<std::string> env) {
    env.insert(env.begin(), "DAZO_RESOURCE_DIR=" + (home / "res").native());
    return env;
  }

  DriverChild child_;
};

}  // namespace dazo::testing
