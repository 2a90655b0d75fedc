#include "platform/pulse/pulse_capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <future>
#include <thread>

#include "tests/support/pulse_server.h"
#include "tests/support/speech.h"
#include "tests/support/temp_dir.h"

namespace dazo {
namespace {

using namespace std::chrono_literals;
using testing::PulseServer;
using testing::TempDir;

class ScopedServer {
 public:
  explicit ScopedServer(const std::string& address) {
    if (const char* old = std::getenv("PULSE_SERVER")) old_ = old;
    ::setenv("PULSE_SERVER", address.c_str(), 1);
  }
  ~ScopedServer() {
    if (old_) {
      ::setenv("PULSE_SERVER", old_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Pulls from both sources while `during` runs, then a little longer.
struct Heard {
  Samples mic, system;
};
Heard capture_while(CaptureSource& mic, CaptureSource& system, std::function<void()> during) {
  Heard out;
  auto done = std::async(std::launch::async, std::move(during));
  auto pull = [](CaptureSource& s, Samples& into) {
    auto b = s.next_block();
    EXPECT_TRUE(b) << (b ? "" : b.error().text());
    if (b) into.insert(into.end(), b->begin(), b->end());
  };
  while (done.wait_for(0ms) != std::future_status::ready) {
    pull(mic, out.mic);
    pull(system, out.system);
  }
  for (auto end = std::chrono::steady_clock::now() + 500ms;
       std::chrono::steady_clock::now() < end;) {
    pull(mic, out.mic);
    pull(system, out.system);
  }
  return out;
}

// Samples in 50 ms windows louder than -40 dBFS.
std::size_t loud(const Samples& s) {
  std::size_t n = 0;
  for (std::size_t at = 0; at + 800 <= s.size(); at += 800) {
    if (level_dbfs(std::span(s).subspan(at, 800)) > -40.0f) n += 800;
  }
  return n;
}

// Speaks a short phrase into `wav`; how much of it is loud, as loud() counts.
std::size_t spoken_phrase(const std::filesystem::path& wav) {
  if (!testing::speak("espeak:en", "one two three four", wav)) return 0;
  auto reader = open_wav(wav);
  if (!reader) return 0;
  auto samples = reader->read_range(0, reader->samples());
  return samples ? loud(*samples) : 0;
}

TEST(PulseCapture, WithoutAServerEachSourceSaysWhichItIs) {
  TempDir dir;
  ScopedServer server("unix:" + (dir / "none").native());
  PulseCapture capture;
  auto mic = capture.open_microphone();
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().kind(), CaptureError::Kind::Microphone);
  EXPECT_EQ(mic.error().text().rfind("Микрофон недоступен: ", 0), 0u) << mic.error().text();
  auto sys = capture.open_system_sound();
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error().text().rfind("Звук компьютера недоступен: ", 0), 0u) << sys.error().text();
}

// A server that takes the connection and never answers must not hold the
// opener (and with it the recording command and the window) without end.
TEST(PulseCapture, AServerThatNeverAnswersFailsTheOpen) {
  TempDir dir;
  const auto path = (dir / "hung").native();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // connections wait in the backlog, unanswered
  ScopedServer server("unix:" + path);
  PulseCapture capture({.open_timeout = 300ms});
  auto mic = capture.open_microphone();
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().text(), "Микрофон недоступен: сервер звука не ответил за 1 с");
  ::close(fd);
}

TEST(PulseCapture, EachSourceHearsOnlyItsOwnSideInBothFormats) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  ScopedServer server(pulse.address());
  TempDir dir;
  const auto phrase = spoken_phrase(dir / "phrase.wav");
  ASSERT_GT(phrase, 0u);

  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "48 kHz stereo float" : "16 kHz mono");
    PulseCapture capture({.fallback_only = fallback});
    auto mic = capture.open_microphone();
    ASSERT_TRUE(mic) << mic.error().text();
    auto sys = capture.open_system_sound();
    ASSERT_TRUE(sys) << sys.error().text();

    auto into_mic = capture_while(**mic, **sys,
                                  [&] { EXPECT_TRUE(pulse.play("micfeed", dir / "phrase.wav")); });
    auto into_sys = capture_while(**mic, **sys,
                                  [&] { EXPECT_TRUE(pulse.play("speakers", dir / "phrase.wav")); });

    // The phrase is heard at its own length (the rate is right) on its own side only.
    EXPECT_NEAR(double(loud(into_mic.mic)), double(phrase), 0.25 * double(phrase));
    EXPECT_LT(loud(into_mic.system), phrase / 20);
    EXPECT_NEAR(double(loud(into_sys.system)), double(phrase), 0.25 * double(phrase));
    EXPECT_LT(loud(into_sys.mic), phrase / 20);
    EXPECT_TRUE((*mic)->first_sample_at());
    EXPECT_TRUE((*sys)->first_sample_at());
  }
}

TEST(PulseCapture, ALostServerEndsTheSourceWithItsText) {
  auto pulse = std::make_unique<PulseServer>();
  ASSERT_TRUE(pulse->ok());
  ScopedServer server(pulse->address());
  PulseCapture capture;
  auto mic = capture.open_microphone();
  ASSERT_TRUE(mic) << mic.error().text();
  pulse.reset();
  std::optional<CaptureError> failure;
  for (int i = 0; i < 200 && !failure; ++i) {
    auto b = (*mic)->next_block();
    if (!b) failure = b.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text().rfind("Микрофон недоступен: ", 0), 0u);
  auto later = (*mic)->next_block();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "Микрофон недоступен: поток захвата остановился");
}

// Headphones plugged in mid-call: the playback moves to them, and so must
// the computer's sound; a new headset becomes the microphone. Each source
// goes on without a jump in its timeline: what it delivers is as long as
// the time it ran.
TEST(PulseCapture, EachSourceFollowsTheDefaultDevice) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  ScopedServer server(pulse.address());
  TempDir dir;
  const auto phrase = spoken_phrase(dir / "phrase.wav");
  ASSERT_GT(phrase, 0u);

  PulseCapture capture;
  auto mic = capture.open_microphone();
  ASSERT_TRUE(mic) << mic.error().text();
  auto sys = capture.open_system_sound();
  ASSERT_TRUE(sys) << sys.error().text();
  const auto opened = std::chrono::steady_clock::now();
  auto heard = capture_while(**mic, **sys, [&] {
    EXPECT_TRUE(pulse.pactl({"load-module", "module-null-sink", "sink_name=headphones"}));
    EXPECT_TRUE(pulse.pactl({"load-module", "module-null-sink", "sink_name=headfeed"}));
    EXPECT_TRUE(pulse.pactl({"load-module", "module-virtual-source", "source_name=headset",
                             "master=headfeed.monitor"}));
    EXPECT_TRUE(pulse.pactl({"set-default-sink", "headphones"}));
    EXPECT_TRUE(pulse.pactl({"set-default-source", "headset"}));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(pulse.play("headphones", dir / "phrase.wav"));
    EXPECT_TRUE(pulse.play("headfeed", dir / "phrase.wav"));
  });
  const double ran = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - opened)
                                .count());
  EXPECT_NEAR(double(loud(heard.system)), double(phrase), 0.25 * double(phrase));
  EXPECT_NEAR(double(loud(heard.mic)), double(phrase), 0.25 * double(phrase));
  // Generous: what matters is that a move costs no stretch of the timeline.
  EXPECT_NEAR(double(heard.system.size()) / 16.0, ran, 300.0);
  EXPECT_NEAR(double(heard.mic.size()) / 16.0, ran, 300.0);
}

// A device that goes away with nothing to take its place ends the source
// with a failure, instead of recording whatever the server moved it to (a
// monitor is no microphone; the microphone is not the computer's sound).
TEST(PulseCapture, ADeviceGoneWithoutReplacementFailsTheSource) {
  const struct {
    std::string unload;
    bool microphone;
  } cases[] = {{"module-virtual-source", true}, {"module-null-sink", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unload);
    PulseServer pulse;
    ASSERT_TRUE(pulse.ok());
    ScopedServer server(pulse.address());
    PulseCapture capture;
    auto source = c.microphone ? capture.open_microphone() : capture.open_system_sound();
    ASSERT_TRUE(source) << source.error().text();
    ASSERT_TRUE(pulse.pactl({"unload-module", c.unload}));
    std::optional<CaptureError> failure;
    for (int i = 0; i < 200 && !failure; ++i) {
      auto b = (*source)->next_block();
      if (!b) failure = b.error();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(),
              c.microphone ? CaptureError::Kind::Microphone : CaptureError::Kind::System);
  }
}

// A machine without a microphone has a monitor for its default source: no
// microphone track then, rather than a copy of the computer's sound.
TEST(PulseCapture, AMonitorIsNoMicrophone) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  ScopedServer server(pulse.address());
  ASSERT_TRUE(pulse.pactl({"set-default-source", "speakers.monitor"}));
  PulseCapture capture;
  auto mic = capture.open_microphone();
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().text(), "Микрофон недоступен: нет устройства записи звука");
  EXPECT_TRUE(capture.open_system_sound());
}

}  // namespace
}  // namespace dazo
