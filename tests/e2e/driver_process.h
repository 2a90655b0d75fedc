// dazo-driver as a child process for end-to-end tests: one JSON line per
// command in, one per answer and event out.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

extern char** environ;

namespace dazo::testing {

namespace fs = std::filesystem;

// Runs with its own HOME and XDG folders under `home` and the resource folder
// `home`/res; `extra_env` entries ("DAZO_OPENROUTER_BASE_URL=...") replace
// those of the same name, and a bare name ("DAZO_RESOURCE_DIR") leaves that
// variable out.
class Driver {
 public:
  Driver(const fs::path& home, std::vector<std::string> extra_args = {},
         std::vector<std::string> extra_env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v = *e;
      if (v.starts_with("XDG_") || v.starts_with("HOME=") || v.starts_with("DAZO_") ||
          v.starts_with("PULSE_"))
        continue;
      env_text.emplace_back(v);
    }
    env_text.push_back("HOME=" + home.native());
    env_text.push_back("XDG_CONFIG_HOME=" + (home / "config").native());
    env_text.push_back("XDG_DATA_HOME=" + (home / "data").native());
    env_text.push_back("DAZO_RESOURCE_DIR=" + (home / "res").native());
    for (auto& e : extra_env) {
      const std::string name = e.substr(0, e.find('='));
      std::erase_if(env_text, [&](const std::string& v) { return v.starts_with(name + "="); });
      if (e.find('=') != std::string::npos) env_text.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args{DAZO_DRIVER_PATH, "--memory-keys", "--record-shell"};
    for (auto& a : extra_args) args.push_back(a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    if (posix_spawn(&pid_, DAZO_DRIVER_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }

  ~Driver() {
    close_input();
    while (read_line()) {
    }
    std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }

  void close_input() {
    if (to_ != nullptr) std::fclose(to_);
    to_ = nullptr;
  }

  // The next output line, parsed; none at the end of the output.
  std::optional<json::Value> read_line() {
    std::string text;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') text.push_back(static_cast<char>(c));
    if (c == EOF && text.empty()) return std::nullopt;
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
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

  int wait_exit() {
    close_input();
    while (read_line()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<json::Value> side_lines;

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace dazo::testing
