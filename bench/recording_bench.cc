// Records on a private PulseAudio server through dazo-driver, speech playing
// on both sides now and then, and reports the driver process's CPU time per
// minute recorded and its peak resident memory.
//
//   build/bench/dazo_recording_bench [seconds, default 120]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pulse_server.h"
#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"

extern char** environ;

int main(int argc, char** argv) {
  using namespace std::chrono;
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 120;
  dazo::testing::PulseServer pulse;
  if (!pulse.ok()) {
    std::fprintf(stderr, "the PulseAudio server did not start\n");
    return 1;
  }
  dazo::testing::TempDir home;
  const auto phrase = home / "phrase.wav";
  if (!dazo::testing::speak("espeak:en", dazo::testing::sentences()[2], phrase)) return 1;

  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.starts_with("XDG_") || v.starts_with("HOME=") || v.starts_with("PULSE_")) continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("HOME=" + home.path().native());
  env_text.push_back("XDG_CONFIG_HOME=" + (home / "config").native());
  env_text.push_back("XDG_DATA_HOME=" + (home / "data").native());
  for (auto& e : pulse.env()) env_text.push_back(e);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string driver = DAZO_DRIVER_PATH;
  std::string keys = "--memory-keys";
  char* args[] = {driver.data(), keys.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, driver.c_str(), &actions, nullptr, args, envp.data()) != 0) return 1;
  ::close(in[0]);
  auto send = [&](const std::string& line) {
    std::string text = line + "\n";
    return ::write(in[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };

  send(R"({"cmd": "recorder_start"})");
  const auto start = steady_clock::now();
  bool mic_turn = true;
  while (steady_clock::now() - start < std::chrono::seconds(seconds)) {
    pulse.play(mic_turn ? "micfeed" : "speakers", phrase);
    mic_turn = !mic_turn;
    std::this_thread::sleep_for(5s);
  }
  send(R"({"cmd": "recorder_stop"})");
  ::close(in[1]);

  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return 1;
  const double cpu = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 +
                     double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
  const double minutes = double(seconds) / 60.0;
  std::printf("recorded %ld s on both tracks\n", seconds);
  std::printf("CPU time: %.3f s in all, %.3f s per minute recorded (%.3f%% of one core)\n", cpu,
              cpu / minutes, 100.0 * cpu / double(seconds));
  std::printf("peak RSS: %.1f MiB\n", double(usage.ru_maxrss) / 1024.0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
