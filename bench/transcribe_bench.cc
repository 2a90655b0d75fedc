// Timed program for the transcription job: a meeting of N speech chunks
// against an in-process speech-to-text stand-in that answers every request
// after a fixed latency. With four requests in flight the ideal recognition
// time is ceil(N / 4) x latency; the job's wall time (preparation, chunking,
// recognition, writing) is reported against it.
//
//   dazo_transcribe_bench [--chunks N] [--latency-ms L] [--runs R]
//
// Without options it runs 8, 24 and 40 chunks at 500 ms and 24 at 1000 ms.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/keys/memory_key_store.h"
#include "app/lib/recording_app.h"
#include "app/lib/runtime.h"
#include "app/lib/setup.h"
#include "app/store/meeting_store.h"
#include "app/transcribe/job.h"
#include "audio/pcm.h"
#include "tests/openrouter/fake_openrouter.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// `chunks` stretches of 7 s square wave (speech to the chunker), each after
// 1.5 s of silence.
dazo::Samples speech(int chunks) {
  dazo::Samples s;
  for (int c = 0; c < chunks; ++c) {
    s.insert(s.end(), 24000, 0);
    for (int i = 0; i < 7 * 16000; ++i) s.push_back((i / 20) % 2 ? 6000 : -6000);
  }
  s.insert(s.end(), 24000, 0);
  return s;
}

struct Figures {
  std::size_t chunks = 0;
  double job_s = 0;
  double recognition_s = 0;  // first progress event to the last
  bool ok = false;
};

Figures run_once(int chunks, int latency_ms) {
  dazo::testing::FakeOpenRouter server;
  server.on("/api/v1/audio/transcriptions",
            dazo::testing::FakeOpenRouter::Rule([latency_ms](const auto&, std::size_t) {
              auto reply = dazo::testing::FakeReply::json(
                  200, R"({"text":"речь","segments":[{"text":"речь","start":0.0,"end":1.0}]})");
              reply.delay = std::chrono::milliseconds(latency_ms);
              return reply;
            }));
  ::setenv("DAZO_OPENROUTER_BASE_URL", server.base_url().c_str(), 1);

  dazo::testing::TempDir temp;
  std::mutex mutex;
  std::vector<Clock::time_point> events;
  auto app = std::make_shared<dazo::RecordingApp>([&](const dazo::RecordedEvent& e) {
    if (e.name != "dazo://progress") return;
    std::lock_guard lock(mutex);
    events.push_back(Clock::now());
  });
  auto keys = std::make_shared<dazo::MemoryKeyStore>();
  (void)keys->set("openrouter", "sk-bench");
  auto state = dazo::setup_state(app, {temp / "config", temp / "data", temp / "res"},
                                 dazo::Services{keys, nullptr, nullptr, nullptr});
  auto store = state->store_handle();
  auto meeting = store->create_meeting("Бенчмарк", dazo::DateTime::now());
  if (!meeting) return {};
  auto path = store->audio_path(meeting->id, "me.wav");
  fs::create_directories(path->parent_path());
  {
    auto w = dazo::WavWriter::create(*path);
    if (!w || !w->append(speech(chunks)) || !w->finalize()) return {};
  }
  (void)store->set_recording(meeting->id, false, {{"me.wav", dazo::Speaker::me(), 0}});

  const auto began = Clock::now();
  auto result = dazo::run_transcription(app, *state, meeting->id);
  const auto ended = Clock::now();
  state->runtime->wait_idle();
  Figures f;
  f.ok = result.ok() && result->failed == 0;
  f.chunks = events.empty() ? 0 : events.size() - 1;
  f.job_s = std::chrono::duration<double>(ended - began).count();
  if (events.size() >= 2) {
    f.recognition_s = std::chrono::duration<double>(events.back() - events.front()).count();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> configs{{8, 500}, {24, 500}, {40, 500}, {24, 1000}};
  int runs = 3;
  int chunks = 0, latency = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--chunks") chunks = std::atoi(argv[i + 1]);
    if (a == "--latency-ms") latency = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  if (chunks > 0 || latency > 0)
    configs = {{chunks > 0 ? chunks : 24, latency > 0 ? latency : 500}};

  std::printf("%7s %8s %9s %12s %7s %16s %7s\n", "chunks", "latency", "ideal_s", "job_s(best)",
              "ratio", "recognition_s", "ratio");
  for (const auto& [n, l] : configs) {
    Figures best;
    best.job_s = 1e9;
    for (int r = 0; r < runs; ++r) {
      Figures f = run_once(n, l);
      if (!f.ok) {
        std::fprintf(stderr, "run failed (%d chunks, %d ms)\n", n, l);
        return 1;
      }
      if (f.job_s < best.job_s) best = f;
    }
    const double ideal = static_cast<double>((best.chunks + 3) / 4) * l / 1000.0;
    std::printf("%7zu %6dms %9.3f %12.3f %7.3f %16.3f %7.3f\n", best.chunks, l, ideal, best.job_s,
                best.job_s / ideal, best.recognition_s, best.recognition_s / ideal);
  }
  return 0;
}
