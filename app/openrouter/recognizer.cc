/*
 * Turns one WAV chunk into recognized segments through a single JSON POST. transcribe_wav builds
 * the body, sends it, and checks first the HTTP status and then the answer itself for an error
 * before parse_transcription reads the segments. Parsing is lenient: members that are missing or
 * of the wrong type become empty text or time 0, so failures have to be caught before it.
 * OpenRouterRecognizer adds the stored client, model and language and reduces an error to its
 * display text. Its recognize only reads those members, which lets calls overlap.
 */
#include "app/openrouter/recognizer.h"

#include <cmath>
#include <limits>

#include "app/openrouter/http_transfer.h"
#include "app/transcribe/transcript.h"
#include "core/base64.h"
#include "core/text.h"

namespace dazo {

namespace {

using Kind = json::Value::Kind;

// A missing member and one of another type both give an empty string, so callers cannot tell them
// apart from a real empty text.
std::string string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->kind == Kind::String ? m->string : std::string();
}

std::uint64_t ms_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_number() ? seconds_to_ms(m->number) : 0;
}

// The type matters, not the content: an empty "text" string or an empty "segments" array already
// counts, because silence is a valid result.
bool has_transcription(const json::Value& answer) {
  const json::Value* text = answer.find("text");
  const json::Value* segments = answer.find("segments");
  return (text != nullptr && text->kind == Kind::String) ||
         (segments != nullptr && segments->kind == Kind::Array);
}

// Providers behind the service sometimes answer 200 with an error object
// instead of a transcription; read as a transcription it would pass for
// silence and the chunk's speech would be lost without a retry. An answer
// that carries the transcription beside an error is read as usual.
std::optional<OpenRouterError> embedded_error(std::uint16_t status, const json::Value& answer,
                                              std::string_view body, std::string_view key) {
  if (has_transcription(answer)) return std::nullopt;
  const json::Value* error = answer.find("error");
  if (error == nullptr) return std::nullopt;
  if (error->kind == Kind::String) return OpenRouterError::http(status, error->string);
  if (error->kind != Kind::Object) return std::nullopt;
  const json::Value* code = error->find("code");
  // A code in the HTTP status range replaces the transport's status: a 200 carrying
  // {"error":{"code":429,"message":"busy"}} becomes Http(429, "busy"). The kind stays Http, not
  // RateLimited. A code outside 100 to 599, or sent as a string, leaves the original status.
  if (code != nullptr && code->kind == Kind::Unsigned && code->unsigned_number >= 100 &&
      code->unsigned_number <= 599) {
    status = static_cast<std::uint16_t>(code->unsigned_number);
  }
  const json::Value* message = error->find("message");
  if (message != nullptr && message->kind == Kind::String) {
    return OpenRouterError::http(status, message->string);
  }
  return OpenRouterError::http(status, body_excerpt(body, key));
}

}  // namespace

std::uint64_t seconds_to_ms(double seconds) {
  // Written as a negated comparison because every comparison with NaN is false; `seconds <= 0`
  // would let NaN through to the integer conversion.
  if (!(seconds > 0)) return 0;  // negatives, zero and NaN
  const double ms = seconds * 1000.0;
  // 2^64 is exact as a double; anything at or above it cannot be converted.
  constexpr double kLimit = 18446744073709551616.0;
  if (ms >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  // 1.2345 s is about 1234.5 ms and becomes 1234. The cast is defined only because the checks
  // above leave a positive value below 2^64; infinity has already saturated.
  return static_cast<std::uint64_t>(ms);
}

std::string transcription_body(std::string_view wav, std::string_view model,
                               const std::optional<std::string>& language) {
  using V = json::Value;
  std::vector<V::Member> members;
  members.emplace_back("input_audio", V::object({{"data", V::from_string(base64_encode(wav))},
                                                 {"format", V::from_string("wav")}}));
  // Without a language the member is left out altogether, not sent as null. The order of these
  // calls does not affect the bytes sent, since request_body sorts the keys.
  if (language) members.emplace_back("language", V::from_string(*language));
  members.emplace_back("model", V::from_string(std::string(model)));
  members.emplace_back("response_format", V::from_string("verbose_json"));
  members.emplace_back("temperature", V::from_unsigned(0));
  members.emplace_back("timestamp_granularities", V::array({V::from_string("segment")}));
  return request_body(V::object(std::move(members)));
}

// Gives exactly one segment per item, in order. An item that is no object becomes a blank segment
// instead of being skipped, so the result is empty only when the input is; parse_transcription
// relies on that to choose its fallback.
std::vector<RecognizedSegment> parse_recognized_segments(const std::vector<json::Value>& items) {
  std::vector<RecognizedSegment> out;
  out.reserve(items.size());
  for (const json::Value& item : items) {
    RecognizedSegment s;
    if (item.kind == Kind::Object) {
      s.text = trimmed(string_member(item, "text"));
      s.start_ms = ms_member(item, "start");
      s.end_ms = ms_member(item, "end");
    }
    out.push_back(std::move(s));
  }
  return out;
}

void drop_noise_segments(std::vector<RecognizedSegment>& segments) {
  std::erase_if(segments, [](const RecognizedSegment& s) {
    return s.text.empty() || is_hallucination(s.text);
  });
}

// With an empty or missing "segments", a top-level text " Hi " gives one segment "Hi" from 0 to 0.
// With segments [{"text":" "}] the list is not empty, so the top-level text is ignored and the
// filter leaves nothing.
std::vector<RecognizedSegment> parse_transcription(const json::Value& answer) {
  std::vector<RecognizedSegment> out;
  if (const json::Value* segments = answer.find("segments");
      segments != nullptr && segments->kind == Kind::Array) {
    out = parse_recognized_segments(segments->items);
  }
  // Decided before the filter: segments whose texts are all empty do not
  // bring the top-level text back.
  if (out.empty()) out.push_back(RecognizedSegment{trimmed(string_member(answer, "text")), 0, 0});
  // Also covers the fallback segment, so an answer with no usable text at all ends as an empty
  // list.
  drop_noise_segments(out);
  return out;
}

Result<std::vector<RecognizedSegment>, OpenRouterError> transcribe_wav(
    const OpenRouterClient& client, std::string_view model,
    const std::optional<std::string>& language, std::string_view wav, std::stop_token stop) {
  const HttpRequest request{HttpRequest::Method::Post, "/audio/transcriptions",
                            transcription_body(wav, model, language)};
  auto reply = send_request(client, request, std::move(stop));
  if (!reply) return err(std::move(reply).error());
  auto answer = check_status(reply->status, reply->body, client.key);
  // The message may quote the server word for word, so the key is masked here before the error
  // leaves.
  if (!answer) return err(without_key(std::move(answer).error(), client.key));
  // Has to come before parse_transcription, which would read an error object as an empty list, the
  // same result as silence.
  if (auto error = embedded_error(reply->status, *answer, reply->body, client.key)) {
    return err(without_key(std::move(*error), client.key));
  }
  return parse_transcription(*answer);
}

Result<std::vector<RecognizedSegment>, std::string> OpenRouterRecognizer::recognize(
    std::string wav, std::stop_token stop) const {
  auto segments = transcribe_wav(client_, model_, language_, wav, std::move(stop));
  if (!segments) return err(segments.error().display_text());
  return std::move(segments).value();
}

}  // namespace dazo
