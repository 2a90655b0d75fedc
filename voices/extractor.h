// The speaker-embedding extractor: a thin owner of a sherpa-onnx extractor
// that turns 16 kHz speech into one voice vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/c_handle.h"
#include "base/result.h"
#include "voices/sherpa_onnx_api.h"  // for the private handle only

namespace dazo {

class VoicesError {
 public:
  enum class Kind { NotFound, LoadFailed };

  static VoicesError not_found(std::string path) { return {Kind::NotFound, std::move(path), {}}; }
  static VoicesError load_failed(std::string what, std::string reason = {}) {
    return {Kind::LoadFailed, std::move(what), std::move(reason)};
  }

  Kind kind() const { return kind_; }
  // The model path as displayed, or the description of a path that cannot be passed on.
  const std::string& detail() const { return detail_; }
  // Why a model was refused; never shown to the user.
  const std::string& reason() const { return reason_; }
  // The Russian sentence shown to the user.
  std::string text() const;

 private:
  VoicesError(Kind kind, std::string detail, std::string reason)
      : kind_(kind), detail_(std::move(detail)), reason_(std::move(reason)) {}
  Kind kind_;
  std::string detail_;
  std::string reason_;
};

// Largest model file read: real speaker models are tens of megabytes.
inline constexpr std::uintmax_t kMaxModelBytes = 512ull << 20;

// One loaded model. Move-only; several threads may embed with one extractor
// at once, each call using a stream of its own.
class VoiceExtractor {
 public:
  std::size_t dim() const { return dim_; }

 private:
  friend Result<VoiceExtractor, VoicesError> new_voice_extractor(const std::filesystem::path&,
                                                                 unsigned);
  friend Result<std::vector<float>, std::string> embed_voice(const VoiceExtractor&,
                                                             std::span<const std::int16_t>);
  using Handle = CHandle<const SherpaOnnxSpeakerEmbeddingExtractor,
                         SherpaOnnxDestroySpeakerEmbeddingExtractor>;
  VoiceExtractor(Handle handle, std::size_t dim) : handle_(std::move(handle)), dim_(dim) {}

  Handle handle_;
  std::size_t dim_ = 0;
};

// The thread count handed to the library: 1 to 16.
unsigned model_threads(unsigned requested);

// Loads the model with threads limited to 1..16. A missing file or a folder
// is NotFound; anything that is not a model the library can run safely is
// LoadFailed, checked before the library sees it (model_check.h).
Result<VoiceExtractor, VoicesError> new_voice_extractor(const std::filesystem::path& model,
                                                        unsigned threads);

// The voice vector of 16 kHz samples: dim() floats, or empty when the model
// needs more audio than it was given; or why the model failed while it ran
// (an English reason, never shown to the user).
Result<std::vector<float>, std::string> embed_voice(const VoiceExtractor& extractor,
                                                    std::span<const std::int16_t> samples);

}  // namespace dazo
