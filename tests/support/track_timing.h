// Where sounds lie in a recorded track, to 10 ms: what the recording tests
// and the recording bench measure of the tracks' shared timeline.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/pcm.h"

namespace dazo::testing {

struct Stretch {
  double from_ms = 0, to_ms = 0;
  double length_ms() const { return to_ms - from_ms; }
};

struct TrackTiming {
  double length_ms = 0;
  std::vector<Stretch> loud;  // 10 ms windows above -30 dBFS, runs closer than 50 ms joined
};

inline TrackTiming track_timing(const std::filesystem::path& wav) {
  TrackTiming out;
  auto reader = open_wav(wav);
  if (!reader) return out;
  auto samples = reader->read_range(0, reader->samples());
  if (!samples) return out;
  out.length_ms = double(samples->size()) / 16.0;
  constexpr std::size_t kWindow = 160;
  for (std::size_t at = 0; at + kWindow <= samples->size(); at += kWindow) {
    if (level_dbfs(std::span(*samples).subspan(at, kWindow)) <= -30.0f) continue;
    const double from = double(at) / 16.0, to = from + 10.0;
    if (!out.loud.empty() && from - out.loud.back().to_ms < 50.0) {
      out.loud.back().to_ms = to;
    } else {
      out.loud.push_back({from, to});
    }
  }
  return out;
}

// A sine of `seconds` at `hz` in the system's form, made with sox.
inline bool make_tone(const std::filesystem::path& wav, double seconds, int hz) {
  const std::string cmd = "sox -D -n -r 16000 -c 1 -b 16 '" + wav.native() + "' synth " +
                          std::to_string(seconds) + " sine " + std::to_string(hz) +
                          " gain -6 >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace dazo::testing
