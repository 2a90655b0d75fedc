// A streamed chat completion: the answer is read as it arrives and every new
// piece goes to the window at once as a "dazo://answer" event.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "app/lib/app_handle.h"
#include "app/openrouter/openrouter_client.h"
#include "base/result.h"
#include "core/json.h"

namespace dazo {

inline constexpr std::string_view kAnswerEvent = "dazo://answer";

// The payload of "dazo://answer".
struct AnswerPiece {
  std::string meeting_id;
  std::string heading;
  std::string text;
};

// {"meeting_id":…,"heading":…,"text":…}
std::string serialize_answer_piece(const AnswerPiece& piece);

struct StreamState {
  std::string content;        // every delta so far, in arrival order
  std::string finish_reason;  // the last one received; empty until one arrives
};

struct ChatAnswer {
  std::string content;  // trimmed, never empty

  bool operator==(const ChatAnswer&) const = default;
};

struct ChatRequest {
  std::string meeting_id;
  std::string heading;
  std::string model;
  std::string system_prompt;
  std::string user_prompt;
};

// The request body, compact with keys in byte order.
std::string chat_body(const ChatRequest& request);

// Sends one chat completion and reads it. Cancellation: once `stop` has been
// requested (request_stop() has returned), no further event is emitted and
// the transfer is dropped at once; the call then returns a `Network` error
// whose text does not matter, since the caller reports its own cancellation.
// The stop request waits for an event being delivered at that moment, so
// `app`'s delivery must not wait on the thread that requests the stop (the
// window hops to its main thread without waiting) nor request it itself.
Result<ChatAnswer, OpenRouterError> stream_chat(const OpenRouterClient& client, AppHandle& app,
                                                const ChatRequest& request,
                                                std::stop_token stop = {});

// One trimmed line of the event stream: nothing, a new piece, or the error
// that ends the reading.
using SseOutcome = std::variant<std::monostate, std::string, OpenRouterError>;
SseOutcome handle_sse_line(StreamState& state, std::string_view line);

Result<ChatAnswer, OpenRouterError> finish_stream(const StreamState& state);
Result<ChatAnswer, OpenRouterError> parse_completion(const json::Value& answer);
Result<ChatAnswer, OpenRouterError> finish_answer(std::string_view finish_reason,
                                                  std::string content);

// The event-stream mode test on a response head.
bool is_event_stream(std::uint16_t status, const std::optional<std::string>& content_type);

}  // namespace dazo
