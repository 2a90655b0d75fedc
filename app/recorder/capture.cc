/*
 * Words capture failures for the user and turns raw device bytes into whole float frames for the
 * resampler.
 */
#include "app/recorder/capture.h"

#include <cstring>

namespace dazo {

std::string CaptureError::text() const {
  switch (kind_) {
    case Kind::System:
      return "Звук компьютера недоступен: " + detail_;
    case Kind::Microphone:
      return "Микрофон недоступен: " + detail_;
    case Kind::Unsupported:
      return "Запись встреч работает только в Windows и macOS";
    case Kind::Ended:
      return "Источник звука закончился";
  }
  return detail_;
}

void FloatBlockConverter::push(std::span<const std::byte> bytes, Samples& out) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // Rounds down to whole frames: with 2 channels a frame is 8 bytes, so 20 pending bytes give 16
  // now and 4 stay.
  const std::size_t whole = pending_.size() / frame_bytes_ * frame_bytes_;
  if (whole == 0) return;
  floats_.resize(whole / 4);
  std::memcpy(floats_.data(), pending_.data(), whole);
  resampler_.push(floats_, out);
  // Only the cut frame's bytes remain, to be completed by the next push.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
}

}  // namespace dazo
