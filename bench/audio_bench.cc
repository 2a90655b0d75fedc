// Timed program for the audio library: import decoding against the ffmpeg
// command-line tool (wall time and peak RSS, each run in its own process),
// and the chunker's and waveform peaks' throughput.
//
//   dazo_audio_bench [--minutes N] [--runs N] [--dir FOLDER]
//
// Generates its inputs with the ffmpeg CLI (an MP3 and a 44.1 kHz stereo WAV
// of N minutes, default 60) in a temporary folder that it removes at the end.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/peaks/peaks.h"
#include "audio/audio.h"

// Run without a child flag, the program makes the inputs, times decoding by starting ffmpeg and
// its own executable in turn through run_child, then times the chunker and the peaks inside this
// process. The self-started copies enter main with --decode-to-wav or --decode-file, do one decode
// and report back through their exit code. The steps share one temporary folder: compare leaves
// ours.wav there and the first bench_peaks call reads it, so the comparisons must come first.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Figures of one child run. While ok is false the numbers mean nothing and must not be compared or
// divided by.
struct Measure {
  double seconds = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

// Runs a program and waits for it; peak RSS is the child's own.
Measure run_child(const std::vector<std::string>& args) {
  // The pointers refer to the strings in args, which must stay alive until the spawn; exec-style
  // argument lists end with a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Measure m;
  const auto start = Clock::now();
  pid_t pid = 0;
  // Looks the program up in PATH when the name has no slash, as with ffmpeg; the clock is already
  // running, so process start-up counts in the time.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return m;
  int status = 0;
  rusage usage{};
  // wait4 returns the usage of this one child, whereas RUSAGE_CHILDREN would give the largest peak
  // among all children waited for so far.
  if (wait4(pid, &status, 0, &usage) != pid) return m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Linux gives ru_maxrss in KiB.
  m.max_rss_kib = usage.ru_maxrss;
  // A child ended by a signal has no exit code and counts as failed.
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Child mode: decode a file into the WAV form the way the import path does.
int decode_to_wav(const char* in, const char* out) {
  auto writer = dazo::WavWriter::create(out);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().c_str());
    return 1;
  }
  // Keeps an append failure beyond the callback, so that the exit code is 1 even if decode_stream
  // itself returns success.
  std::string write_error;
  auto r = dazo::decode_stream(in, [&](std::span<const std::int16_t> block) {
    auto w = writer->append(block);
    if (!w) write_error = w.error();
    return w.ok();
  });
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  if (!write_error.empty() || !writer->finalize()) return 1;
  return 0;
}

// Child mode: the whole file in memory, as decode_file's contract says.
int decode_whole(const char* in) {
  auto r = dazo::decode_file(in);
  return r && !r->empty() ? 0 : 1;
}

// Sample count for the ratio line; a file that cannot be opened gives 0.
std::uint64_t wav_samples(const fs::path& p) {
  auto r = dazo::open_wav(p);
  return r ? r->len() : 0;
}

// Folds repeated runs into one: the shortest time but the largest peak RSS, which may come from
// different runs. For 3.0 s at 50000 KiB and 2.5 s at 52000 KiB it holds 2.5 s and 52000 KiB.
// Failed runs are skipped.
struct Best {
  Measure best;
  void add(const Measure& m) {
    if (!m.ok) return;
    // The first good run is taken as it is, since the initial 0 seconds would beat any real time.
    if (!best.ok || m.seconds < best.seconds) best.seconds = m.seconds;
    best.max_rss_kib = std::max(best.max_rss_kib, m.max_rss_kib);
    best.ok = true;
  }
};

void compare(const std::string& self, const fs::path& input, const fs::path& dir, int runs,
             double audio_seconds) {
  const auto ours_out = dir / "ours.wav", cli_out = dir / "cli.wav";
  Best ours, cli, whole;
  // The two decoders alternate, so a change in the machine's pace tends to touch both.
  for (int i = 0; i < runs; ++i) {
    cli.add(run_child({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                       input.string(), "-ac", "1", "-ar", "16000", cli_out.string()}));
    ours.add(run_child({self, "--decode-to-wav", input.string(), ours_out.string()}));
  }
  // Run once, outside the loop, so its time is a single measurement and not a best of several.
  whole.add(run_child({self, "--decode-file", input.string()}));
  auto line = [&](const char* what, const Best& b) {
    if (!b.best.ok) {
      std::printf("  %-34s FAILED\n", what);
      return;
    }
    // Speed is audio length over wall time: 3600 s decoded in 12 s prints 300x.
    std::printf("  %-34s %8.2f s  %7.1f MiB peak RSS  %6.0fx real time\n", what, b.best.seconds,
                double(b.best.max_rss_kib) / 1024.0, audio_seconds / b.best.seconds);
  };
  std::printf("%s (%.1f MiB)\n", input.filename().c_str(),
              double(fs::file_size(input)) / 1048576.0);
  line("ffmpeg -ac 1 -ar 16000 (CLI)", cli);
  line("decode_stream -> WavWriter", ours);
  line("decode_file (whole in memory)", whole);
  if (ours.best.ok && cli.best.ok) {
    std::printf("  ratio ours / CLI: %.2f; samples ours %llu, CLI %llu\n",
                ours.best.seconds / cli.best.seconds,
                static_cast<unsigned long long>(wav_samples(ours_out)),
                static_cast<unsigned long long>(wav_samples(cli_out)));
  }
  // ours.wav stays: the next compare overwrites it and the peaks benchmark reads the last one.
  fs::remove(cli_out);
}

// A track of speech-like bursts and pauses at a realistic level.
std::vector<std::int16_t> speechlike(std::uint64_t samples) {
  std::vector<std::int16_t> out(samples);
  // A fixed seed gives the same track for the same length on each run; the unsigned arithmetic
  // wraps by definition.
  std::uint32_t seed = 12345;
  std::uint64_t i = 0;
  bool talking = true;
  while (i < samples) {
    seed = seed * 1664525u + 1013904223u;
    // At 16 kHz a burst lasts 32000 to 79999 samples, about 2 to 5 s, and a pause 5333 to 53332,
    // about 0.33 to 3.33 s.
    const std::uint64_t len = (talking ? 16000 * 2 : 16000 / 3) + seed % 48000;
    for (std::uint64_t k = 0; k < len && i < samples; ++k, ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The top 12 bits give 0 to 4095, shifted to -2048 to 2047. Times 3 that is at most 6144 in
      // size, within 16 bits; divided by 64 it is at most 32.
      const int noise = static_cast<int>(seed >> 20) - 2048;
      out[i] = static_cast<std::int16_t>(talking ? noise * 3 : noise / 64);
    }
    talking = !talking;
  }
  return out;
}

void bench_chunker(double minutes) {
  const auto samples = static_cast<std::uint64_t>(minutes * 60 * 16000);
  const auto track = speechlike(samples);
  dazo::Chunker chunker;
  std::size_t chunks = 0;
  const auto start = Clock::now();
  for (std::uint64_t pos = 0; pos < track.size();) {
    const std::uint64_t n = std::min<std::uint64_t>(160000, track.size() - pos);
    // pos moves first, so push_at gets the block's end in milliseconds, at 16 samples each: the
    // first full block passes 10000 with samples 0 to 159999.
    pos += n;
    chunks +=
        chunker.push_at(pos / 16, std::span<const std::int16_t>(track).subspan(pos - n, n)).size();
  }
  // Adds what the chunker still hands out at the end of the track, inside the timed span.
  chunks += chunker.finish().size();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("chunker: %.0f s of audio in %.3f s = %.0f s of audio per second (%zu chunks)\n",
              double(samples) / 16000, secs, double(samples) / 16000 / secs, chunks);
}

void bench_peaks(const fs::path& dir, const fs::path& track, double audio_seconds,
                 const char* what) {
  // Both calls in main use the same folder, so an earlier peaks.json has to go before the uncached
  // timing; removing an absent file is no error.
  fs::remove(dir / "peaks.json");
  const auto start = Clock::now();
  auto r = dazo::peaks(dir, {track}, static_cast<std::uint64_t>(audio_seconds * 1000));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r) {
    std::printf("peaks (%s): FAILED %s\n", what, r.error().c_str());
    return;
  }
  // The same request again, now with the first call's result in place.
  const auto again = Clock::now();
  (void)dazo::peaks(dir, {track}, static_cast<std::uint64_t>(audio_seconds * 1000));
  const double cached = std::chrono::duration<double>(Clock::now() - again).count();
  std::printf("peaks (%s): %.3f s = %.0f s of audio per second; from the cache %.4f s\n", what,
              secs, audio_seconds / secs, cached);
}

}  // namespace

int main(int argc, char** argv) {
  // Child modes are matched before the options, so a child never generates inputs or starts
  // children of its own.
  if (argc == 4 && std::strcmp(argv[1], "--decode-to-wav") == 0) {
    return decode_to_wav(argv[2], argv[3]);
  }
  if (argc == 3 && std::strcmp(argv[1], "--decode-file") == 0) return decode_whole(argv[2]);

  double minutes = 60;
  int runs = 3;
  fs::path base = fs::temp_directory_path();
  // Options are read in pairs; unknown names and a last argument without a value are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
  }
  std::string tmpl = (base / "dazo-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  // An absolute path to the running executable, so the children start whatever argv[0] or PATH
  // says.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const double seconds = minutes * 60;
  const std::string duration = std::to_string(seconds);

  std::printf("generating %.0f minutes of test audio in %s ...\n", minutes, dir.c_str());
  // Shows the message before the long generation even when stdout is buffered.
  std::fflush(stdout);
  const auto mp3 = dir / "meeting.mp3", wav = dir / "meeting_44k_stereo.wav";
  const std::string source =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "\"anoisesrc=color=pink:sample_rate=44100:amplitude=0.25:seed=7,"
      "aformat=channel_layouts=stereo\" -t " +
      duration;
  if (!shell(source + " -c:a libmp3lame -b:a 128k " + mp3.string()) ||
      !shell(source + " -c:a pcm_s16le " + wav.string())) {
    std::fprintf(stderr, "could not generate the inputs with ffmpeg\n");
    fs::remove_all(dir);
    return 1;
  }

  std::printf("\ndecoding to the WAV form, best of %d runs, each in its own process:\n", runs);
  compare(self, mp3, dir, runs, seconds);
  compare(self, wav, dir, runs, seconds);

  std::printf("\n");
  bench_chunker(minutes);
  bench_peaks(dir, dir / "ours.wav", seconds, "16 kHz WAV track");
  bench_peaks(dir, mp3, seconds, "MP3 import, decoded");

  fs::remove_all(dir);
  return 0;
}
