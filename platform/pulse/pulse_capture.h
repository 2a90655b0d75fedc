// The capture sources on a PulseAudio server (PipeWire serves the same
// protocol through pipewire-pulse): the microphone is the default source, the
// computer's sound the monitor of the default sink, looked up by name
// ("@DEFAULT_MONITOR@" is not resolved by PipeWire, which then silently
// records the microphone). Both follow the defaults when the user's devices
// change, and deliver their samples on the clock: a move or a stall is a
// stretch of silence, never a jump. Each source runs its own mainloop on a
// "dazo-capture" thread; every wait for the server is bounded.
#pragma once

#include <chrono>
#include <string>

#include "app/recorder/capture.h"

namespace dazo {

struct PulseCaptureOptions {
  // Connecting, looking up the sink and starting the stream must finish
  // within this, else the open fails instead of holding up the caller.
  std::chrono::milliseconds open_timeout{3000};
  // Skips the 16 kHz mono request and takes the server's 48 kHz stereo float
  // form, as a server that refused the first would; for tests.
  bool fallback_only = false;
};

class PulseCapture final : public CaptureService {
 public:
  explicit PulseCapture(PulseCaptureOptions options = {}) : options_(options) {}
  Result<SourcePtr, CaptureError> open_microphone() override;
  Result<SourcePtr, CaptureError> open_system_sound() override;

 private:
  PulseCaptureOptions options_;
};

}  // namespace dazo
