// A private PulseAudio server for tests and benchmarks: null sinks
// "speakers" (the default sink, the computer's sound) and "micfeed", and a
// virtual source "mic" on micfeed's monitor (the default source), so that
// `play("micfeed", f)` speaks into the microphone and `play("speakers", f)`
// plays on the computer. Both sinks are kept busy with silence: the monitor
// of an idle null sink starts delivering only after a second or two. A quiet
// computer is Feed::Microphone (the microphone always delivers, the output
// is idle); Feed::None leaves both idle.
// Started and stopped by pid; nothing outside its own folder is touched.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace dazo::testing {

class PulseServer {
 public:
  enum class Feed { Both, Microphone, None };

  explicit PulseServer(Feed feed = Feed::Both) {
    namespace fs = std::filesystem;
    const fs::path dir = dir_.path();
    socket_ = (dir / "native").native();
    std::ofstream(dir / "default.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
        << "load-module module-null-sink sink_name=speakers\n"
        << "load-module module-null-sink sink_name=micfeed\n"
        << "load-module module-virtual-source source_name=mic master=micfeed.monitor\n"
        << "set-default-sink speakers\n"
        << "set-default-source mic\n";
    server_ = spawn({"pulseaudio", "-n", "-F", (dir / "default.pa").native(), "--daemonize=no",
                     "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                     "--log-target=file:" + (dir / "server.log").native()},
                    "/dev/null");
    for (int i = 0; i < 200 && !ready(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ready()) return;
    ok_ = true;
    if (feed == Feed::None) return;
    for (const char* sink : {"speakers", "micfeed"}) {
      if (feed == Feed::Microphone && std::string_view(sink) == "speakers") continue;
      feeders_.push_back(
          spawn({"pacat", "--playback", std::string("--device=") + sink, "--latency-msec=20"},
                "/dev/zero"));
    }
    // Until the monitors deliver: a source opened earlier would start late,
    // and the tests' timings are of the system, not of this warm-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ok_ = true;
  }

  ~PulseServer() {
    for (pid_t p : feeders_) end(p);
    end(server_);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return ok_; }
  std::string address() const { return "unix:" + socket_; }
  // What a client process needs in its environment.
  std::vector<std::string> env() const { return {"PULSE_SERVER=" + address()}; }

  // Plays a WAV file into a sink and returns when it has been played.
  bool play(const std::string& sink, const std::filesystem::path& wav) const {
    return wait(spawn({"paplay", "--device=" + sink, wav.native()}, "/dev/null")) == 0;
  }
  // Runs pactl on this server ("set-default-sink", "load-module", ...).
  bool pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    return wait(spawn(std::move(args), "/dev/null")) == 0;
  }
  // Plays one file into the microphone and an output at once.
  bool play_both(const std::filesystem::path& wav, const std::string& output = "speakers") const {
    pid_t a = spawn({"paplay", "--device=micfeed", wav.native()}, "/dev/null");
    pid_t b = spawn({"paplay", "--device=" + output, wav.native()}, "/dev/null");
    return (wait(a) == 0) & (wait(b) == 0);
  }

 private:
  bool ready() const {
    return std::filesystem::exists(socket_) && wait(spawn({"pactl", "info"}, "/dev/null")) == 0;
  }

  pid_t spawn(std::vector<std::string> args, const char* stdin_path) const {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v = *e;
      if (v.starts_with("PULSE_") || v.starts_with("HOME=") || v.starts_with("XDG_RUNTIME_DIR="))
        continue;
      env_text.emplace_back(v);
    }
    env_text.push_back("HOME=" + dir_.path().native());
    env_text.push_back("XDG_RUNTIME_DIR=" + dir_.path().native());
    env_text.push_back("PULSE_SERVER=" + address());
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static int wait(pid_t pid) {
    if (pid <= 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    (void)wait(pid);
  }

  TempDir dir_;
  std::string socket_;
  pid_t server_ = -1;
  std::vector<pid_t> feeders_;
  bool ok_ = false;
};

}  // namespace dazo::testing
