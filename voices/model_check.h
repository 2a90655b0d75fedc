// A check of a speaker-embedding model file before sherpa-onnx sees it.
//
// The library trusts its model: without the metadata it needs it ends the
// process inside create, with an unknown framework it returns a handle that
// crashes on first use, with another feature width it aborts on the first
// embedding, and a declared output_dim larger than the real output makes it
// read past the tensor. So the model's protobuf is read here first and only a
// file with everything the library relies on is handed over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dazo {

inline constexpr std::int64_t kFeatureDim = 80;         // the library's fbank width
inline constexpr std::int64_t kMaxEmbeddingDim = 8192;  // far above any real model

struct ModelInfo {
  std::string framework;  // "wespeaker" or "3d-speaker"
  std::int64_t output_dim = 0;
  std::int64_t sample_rate = 0;
};

// The ONNX ModelProto in `bytes` as the extractor needs it, or why not (an
// English reason for tests and debugging; users see only "not loadable").
Result<ModelInfo, std::string> check_speaker_model(std::string_view bytes);

}  // namespace dazo
