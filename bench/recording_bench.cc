// Records on a private PulseAudio server through dazo-driver, speech playing
// on both sides now and then, and reports the driver process's CPU time per
// minute recorded and its peak resident memory. Then it records the way a
// quiet computer does during a call (the microphone always delivers, the
// output is idle but for a beep heard on both sides at once and a tone that
// ends just before the stop) and reports the tracks' alignment: the beep's
// onset in others.wav against me.wav, the tracks' lengths against each
// other and against the time the recording ran, and how much of the last
// tone was kept. A run with both sides busy is the reference for the
// microphone path's own latency.
//
//   build/bench/dazo_recording_bench [seconds, default 120] [alignment runs, default 5]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "tests/support/driver_child.h"
#include "tests/support/pulse_server.h"
#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"
#include "tests/support/track_timing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using dazo::testing::PulseServer;

// dazo-driver with its own HOME under `home`: commands in, answers out.
class Driver {
 public:
  Driver(const fs::path& home, const PulseServer& pulse)
      : child_(DAZO_DRIVER_PATH, home, {"--memory-keys"}, pulse.env()) {}

  bool ok() const { return child_.ok(); }

  // The reply of a command, none for an error.
  std::optional<dazo::json::Value> call(const std::string& cmd) {
    child_.send("{\"cmd\": \"" + cmd + "\"}");
    while (auto text = child_.read_text()) {
      auto line = dazo::json::parse(*text);
      if (!line || line->find("cmd") == nullptr) continue;  // an event
      const dazo::json::Value* reply = line->find("ok");
      if (reply == nullptr) return std::nullopt;
      return *reply;
    }
    return std::nullopt;
  }

  // Ends the driver; its resource use.
  rusage finish() { return child_.finish().usage; }

 private:
  dazo::testing::DriverChild child_;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(b - a).count()) / 1000.0;
}

int cpu_and_memory(long seconds) {
  using namespace std::chrono;
  PulseServer pulse;
  if (!pulse.ok()) {
    std::fprintf(stderr, "the PulseAudio server did not start\n");
    return 1;
  }
  dazo::testing::TempDir home;
  const auto phrase = home / "phrase.wav";
  if (!dazo::testing::speak("espeak:en", dazo::testing::sentences()[2], phrase)) return 1;
  Driver driver(home.path(), pulse);
  if (!driver.ok() || !driver.call("recorder_start")) return 1;
  const auto start = steady_clock::now();
  bool mic_turn = true;
  while (steady_clock::now() - start < std::chrono::seconds(seconds)) {
    pulse.play(mic_turn ? "micfeed" : "speakers", phrase);
    mic_turn = !mic_turn;
    std::this_thread::sleep_for(5s);
  }
  const bool stopped = driver.call("recorder_stop").has_value();
  const rusage usage = driver.finish();
  const double cpu = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 +
                     double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
  const double minutes = double(seconds) / 60.0;
  std::printf("recorded %ld s on both tracks\n", seconds);
  std::printf("CPU time: %.3f s in all, %.3f s per minute recorded (%.3f%% of one core)\n", cpu,
              cpu / minutes, 100.0 * cpu / double(seconds));
  std::printf("peak RSS: %.1f MiB\n", double(usage.ru_maxrss) / 1024.0);
  return stopped ? 0 : 1;
}

struct Alignment {
  double onset_offset = 0;                // others.wav's beep onset minus me.wav's
  double length_difference = 0;           // others.wav's length minus me.wav's
  double me_short = 0, others_short = 0;  // what each lacks of the time the recording ran
  double tail_kept = 0;                   // of the 500 ms tone that ended just before the stop
};

std::optional<Alignment> align_once(PulseServer::Feed feed) {
  using namespace std::chrono_literals;
  PulseServer pulse(feed);
  if (!pulse.ok()) return std::nullopt;
  dazo::testing::TempDir home;
  const auto beep = home / "beep.wav", tail = home / "tail.wav";
  if (!dazo::testing::make_tone(beep, 0.3, 800) || !dazo::testing::make_tone(tail, 0.5, 1200)) {
    return std::nullopt;
  }
  Driver driver(home.path(), pulse);
  const auto asked = Clock::now();
  auto started = driver.call("recorder_start");
  const auto replied = Clock::now();
  if (!started) return std::nullopt;
  std::this_thread::sleep_for(2000ms);
  pulse.play_both(beep);
  std::this_thread::sleep_for(1000ms);
  pulse.play("speakers", tail);
  const auto stopping = Clock::now();
  if (!driver.call("recorder_stop")) return std::nullopt;
  (void)driver.finish();
  const fs::path audio =
      home / "data/org.zandrik.dazo/meetings" / started->find("id")->string / "audio";
  const auto me = dazo::testing::track_timing(audio / "me.wav");
  const auto others = dazo::testing::track_timing(audio / "others.wav");
  if (me.loud.empty() || others.loud.empty()) return std::nullopt;
  Alignment a;
  a.onset_offset = others.loud.front().from_ms - me.loud.front().from_ms;
  a.length_difference = others.length_ms - me.length_ms;
  // The recording ran from inside the start's answer to inside the stop's:
  // the midpoint of the start's round trip stands for its instant.
  const double ran = ms_between(asked + (replied - asked) / 2, stopping);
  a.me_short = ran - me.length_ms;
  a.others_short = ran - others.length_ms;
  a.tail_kept = others.loud.size() >= 2 ? others.loud.back().length_ms() : 0.0;
  return a;
}

void report(const char* name, PulseServer::Feed feed, int runs) {
  std::vector<Alignment> all;
  for (int i = 0; i < runs; ++i) {
    if (auto a = align_once(feed)) {
      all.push_back(*a);
    } else {
      std::printf("%s: run %d failed\n", name, i + 1);
    }
  }
  if (all.empty()) return;
  auto worst = [&](double Alignment::*field) {
    double w = 0;
    for (const auto& a : all) w = std::max(w, std::fabs(a.*field));
    return w;
  };
  std::printf("%s, %zu runs (per run, ms):\n", name, all.size());
  for (const auto& a : all) {
    std::printf(
        "  onset offset %+6.0f  length difference %+6.0f  short of the run: me %+5.0f others "
        "%+5.0f  last tone kept %4.0f of 500\n",
        a.onset_offset, a.length_difference, a.me_short, a.others_short, a.tail_kept);
  }
  std::printf("  worst: onset offset %.0f ms, length difference %.0f ms (target <= 50 each)\n",
              worst(&Alignment::onset_offset), worst(&Alignment::length_difference));
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 120;
  const int runs = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 5;
  const int rc = seconds > 0 ? cpu_and_memory(seconds) : 0;
  report("microphone busy, output idle", PulseServer::Feed::Microphone, runs);
  report("both sides busy (reference)", PulseServer::Feed::Both, 1);
  return rc;
}
