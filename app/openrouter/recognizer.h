// Speech-to-text of one chunk: the interface the transcription job calls and
// its one implementation on the OpenRouter "/audio/transcriptions" endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/openrouter/openrouter_client.h"
#include "base/result.h"
#include "core/json.h"

namespace dazo {

// One segment of an answer. Nothing orders start and end: the job repairs them.
struct RecognizedSegment {
  std::string text;  // trimmed
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;

  bool operator==(const RecognizedSegment&) const = default;
};

// Several recognize calls may run on one recognizer at once.
class Recognizer {
 public:
  virtual ~Recognizer() = default;

  // `wav` is a complete file in the system's WAV form. The error is the text
  // the user sees. A requested `stop` ends the request at once with an error;
  // pass {} when the call cannot be cancelled.
  virtual Result<std::vector<RecognizedSegment>, std::string> recognize(
      std::string wav, std::stop_token stop) const = 0;
};

class OpenRouterRecognizer final : public Recognizer {
 public:
  // `language` is sent only when set; callers pass the trimmed setting, none when blank.
  OpenRouterRecognizer(OpenRouterClient client, std::string model,
                       std::optional<std::string> language)
      : client_(std::move(client)), model_(std::move(model)), language_(std::move(language)) {}

  Result<std::vector<RecognizedSegment>, std::string> recognize(
      std::string wav, std::stop_token stop) const override;

 private:
  OpenRouterClient client_;
  std::string model_;
  std::optional<std::string> language_;
};

// The request body of one chunk, compact with keys in byte order.
std::string transcription_body(std::string_view wav, std::string_view model,
                               const std::optional<std::string>& language);

// POSTs the chunk and reads its segments. A 2xx answer that carries an
// "error" object fails as `Http` with its message rather than passing for
// silence, so the chunk is retried and counted as failed.
Result<std::vector<RecognizedSegment>, OpenRouterError> transcribe_wav(
    const OpenRouterClient& client, std::string_view model,
    const std::optional<std::string>& language, std::string_view wav, std::stop_token stop = {});

// Reading of a 2xx answer; never fails (at worst an empty list).
std::vector<RecognizedSegment> parse_transcription(const json::Value& answer);
std::vector<RecognizedSegment> parse_recognized_segments(const std::vector<json::Value>& items);
// Removes empty and hallucinated segments, keeping the order of the rest.
void drop_noise_segments(std::vector<RecognizedSegment>& segments);

// A time in seconds as whole milliseconds: negatives are 0, the fraction is
// cut off, and products at or above 2^64 saturate.
std::uint64_t seconds_to_ms(double seconds);

}  // namespace dazo
