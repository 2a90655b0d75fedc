// Scripted capture sources and a capture service over them, with an optional
// clock that each next_block call moves on, so that recorder tests run
// minutes of "recording" in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/recorder/capture.h"

namespace dazo::testing {

class FakeClock {
 public:
  CaptureClock::time_point now() const {
    return CaptureClock::time_point(std::chrono::microseconds(us_.load()));
  }
  void advance(std::chrono::microseconds d) { us_ += d.count(); }
  std::function<CaptureClock::time_point()> fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> us_ = 1'000'000'000;
};

// `amplitude` of a 440 Hz tone; 0 is digital silence.
inline Samples tone(std::size_t n, double amplitude, std::uint64_t offset = 0) {
  Samples out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::int16_t>(
        amplitude * std::sin(2.0 * 3.14159265358979 * 440.0 * double(offset + i) / 16000.0));
  }
  return out;
}

// Each call is one step of `step` (on the fake clock, or really slept
// without one) and returns what the script gives for that call number.
class FakeSource final : public CaptureSource {
 public:
  using Script = std::function<Result<Samples, CaptureError>(std::uint64_t call)>;

  FakeSource(Script script, FakeClock* clock = nullptr,
             std::chrono::microseconds step = std::chrono::milliseconds(50))
      : script_(std::move(script)), clock_(clock), step_(step) {}
  ~FakeSource() override { *destroyed = true; }

  Result<Samples, CaptureError> next_block() override {
    if (clock_ != nullptr) {
      clock_->advance(step_);
    } else {
      std::this_thread::sleep_for(step_);
    }
    return script_(calls_++);
  }
  std::optional<CaptureClock::time_point> first_sample_at() const override { return first; }

  std::optional<CaptureClock::time_point> first;
  std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);

 private:
  Script script_;
  FakeClock* clock_;
  std::chrono::microseconds step_;
  std::uint64_t calls_ = 0;
};

// A steady tone block per step.
inline FakeSource::Script steady(double amplitude, std::size_t per_call) {
  return [amplitude, per_call](std::uint64_t call) -> Result<Samples, CaptureError> {
    return tone(per_call, amplitude, call * per_call);
  };
}

// Opens what its two factories make; a factory left empty gives a real-time
// tone of 10 ms per call.
class FakeCapture final : public CaptureService {
 public:
  using Factory = std::function<Result<SourcePtr, CaptureError>()>;
  Factory mic, system;
  std::atomic<int> opened = 0;

  Result<SourcePtr, CaptureError> open_microphone() override { return make(mic, 3000.0); }
  Result<SourcePtr, CaptureError> open_system_sound() override { return make(system, 6000.0); }

 private:
  Result<SourcePtr, CaptureError> make(const Factory& f, double amplitude) {
    ++opened;
    if (f) return f();
    return SourcePtr(std::make_unique<FakeSource>(steady(amplitude, 160), nullptr,
                                                  std::chrono::milliseconds(10)));
  }
};

}  // namespace dazo::testing
