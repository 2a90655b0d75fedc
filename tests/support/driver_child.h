// dazo-driver as a child process with its own HOME and XDG folders under
// `home`: one JSON line per command in, one per answer or event out. Free of
// the test framework, so that the end-to-end tests' driver and the benches
// share it. Started and ended by pid.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace dazo::testing {

class DriverChild {
 public:
  // The inherited environment without HOME, XDG_, DAZO_ and PULSE_ entries,
  // then the folders, then `extra_env` ("PULSE_SERVER=..."), each replacing an
  // entry of the same name; a bare name leaves that variable out.
  DriverChild(const std::filesystem::path& driver, const std::filesystem::path& home,
              std::vector<std::string> args, const std::vector<std::string>& extra_env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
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
    for (const auto& e : extra_env) {
      const std::string name = e.substr(0, e.find('='));
      std::erase_if(env_text, [&](const std::string& v) { return v.starts_with(name + "="); });
      if (e.find('=') != std::string::npos) env_text.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), driver.native());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    if (posix_spawn(&pid_, driver.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  DriverChild(const DriverChild&) = delete;
  DriverChild& operator=(const DriverChild&) = delete;
  ~DriverChild() { (void)finish(); }

  bool ok() const { return pid_ > 0 && to_ != nullptr && from_ != nullptr; }

  void send(const std::string& line) {
    if (to_ == nullptr) return;
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }

  void close_input() {
    if (to_ != nullptr) std::fclose(to_);
    to_ = nullptr;
  }

  // The next output line; none at the end of the output.
  std::optional<std::string> read_text() {
    if (from_ == nullptr) return std::nullopt;
    std::string text;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') text.push_back(static_cast<char>(c));
    if (c == EOF && text.empty()) return std::nullopt;
    return text;
  }

  struct Exit {
    int status = -1;  // the exit code; -1 when killed or already waited for
    rusage usage{};
  };
  // Closes the input, reads the rest of the output and waits for the end.
  Exit finish() {
    Exit out;
    close_input();
    while (read_text()) {
    }
    if (from_ != nullptr) std::fclose(from_);
    from_ = nullptr;
    if (pid_ > 0) {
      int status = 0;
      if (::wait4(pid_, &status, 0, &out.usage) == pid_ && WIFEXITED(status)) {
        out.status = WEXITSTATUS(status);
      }
      pid_ = -1;
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace dazo::testing
