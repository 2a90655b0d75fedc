// dazo-fake-openrouter as a child process for end-to-end tests: started with
// a script, on its own ephemeral port, stopped by its pid when the test ends.
// Hand `env()` to the Driver so that the application talks to it:
//
//   FakeServerProcess fake(dir, R"({"routes": [...]})");   // script format:
//   Driver d(home, {}, {fake.env()});                        // tools/fake_openrouter/main.cc
//   ... fake.log_lines() lists the requests that arrived.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

extern char** environ;

namespace dazo::testing {

// A route that accepts every key, for tests that store one with
// set_openrouter_key before the calls they are about.
inline constexpr const char* kKeyRoute =
    R"({"path": "/api/v1/key", "replies": [{"json": {"data": {"label": "test", "usage": 0,
        "limit_remaining": null, "is_free_tier": false}}}]})";

class FakeServerProcess {
 public:
  // `dir` holds the port and log files; the process inherits the environment.
  FakeServerProcess(const std::filesystem::path& dir, const std::string& script)
      : port_file_(dir / "fake-openrouter.port"), log_file_(dir / "fake-openrouter.log") {
    std::filesystem::create_directories(dir);
    std::vector<std::string> args{DAZO_FAKE_OPENROUTER_PATH,
                                  "--script-json",
                                  script,
                                  "--port-file",
                                  port_file_.native(),
                                  "--log",
                                  log_file_.native()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, DAZO_FAKE_OPENROUTER_PATH, nullptr, nullptr, argv.data(), environ) !=
        0) {
      std::abort();
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(port_file_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(port_file_);
    std::getline(in, base_);
    if (base_.empty()) std::abort();  // the server did not come up within 10 s
  }
  ~FakeServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeServerProcess(const FakeServerProcess&) = delete;
  FakeServerProcess& operator=(const FakeServerProcess&) = delete;

  const std::string& base_url() const { return base_; }
  std::string env() const { return "DAZO_OPENROUTER_BASE_URL=" + base_; }

  // One parsed line per request that arrived so far.
  std::vector<json::Value> log_lines() const {
    std::vector<json::Value> out;
    std::ifstream in(log_file_);
    for (std::string line; std::getline(in, line);) {
      if (auto v = json::parse(line)) out.push_back(std::move(v).value());
    }
    return out;
  }

 private:
  std::filesystem::path port_file_;
  std::filesystem::path log_file_;
  std::string base_;
  pid_t pid_ = -1;
};

}  // namespace dazo::testing
