/*
 * Sends one chat request and turns the reply, streamed or whole, into a ChatAnswer. stream_chat
 * hands perform_transfer a ChatSink, which cuts the body into lines; handle_sse_line adds each
 * delta to the StreamState, and the sink emits it as an event. A reply that is no event stream is
 * parsed in one go and emitted as a single event after it has been accepted. Both ways end in
 * finish_answer, which decides whether the answer is complete.
 */
#include "app/openrouter/chat_stream.h"

#include <mutex>

#include "app/openrouter/http_transfer.h"
#include "core/text.h"

namespace dazo {

namespace {

using Kind = json::Value::Kind;

constexpr std::uint64_t kMaxTokens = 16000;
// Used when an error event has no unsigned numeric code: the response's own status is 2xx by then
// and says nothing about the error.
constexpr std::uint16_t kStreamErrorStatus = 500;
// A line longer than this is no event of the service; waiting for its end
// would only grow the buffer until the timeout.
constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

const json::Value* first_choice(const json::Value& v) {
  const json::Value* choices = v.find("choices");
  if (choices == nullptr || choices->kind != Kind::Array || choices->items.empty()) return nullptr;
  return &choices->items.front();
}

// Keeps references only, so the app and the request must outlive the transfer. The finished state
// and the error are read from it once the transfer is over.
class ChatSink final : public ResponseSink {
 public:
  ChatSink(AppHandle& app, const ChatRequest& request) : app_(app), request_(request) {}

  bool stream_body(std::uint16_t status, const std::optional<std::string>& content_type) override {
    return is_event_stream(status, content_type);
  }

  bool on_body_piece(std::string_view bytes) override {
    // The bytes kept from earlier pieces hold no newline, so the search starts at the new ones.
    // With "dat" kept and "a: x\n" arriving, it starts at 3 and finds the newline at 7.
    std::size_t scan = buffer_.size();
    buffer_.append(bytes);
    std::size_t start = 0;
    // Lines are cut on bytes first: a piece may end inside a UTF-8 character,
    // which is decoded only once its line is whole.
    for (std::size_t nl = buffer_.find('\n', scan); nl != std::string::npos;
         nl = buffer_.find('\n', start)) {
      const std::string line = utf8_lossy(std::string_view(buffer_).substr(start, nl + 1 - start));
      start = nl + 1;
      SseOutcome outcome = handle_sse_line(state_, trim(line));
      if (auto* error = std::get_if<OpenRouterError>(&outcome)) {
        // Each return of false sets `error_` first: stream_chat dereferences it when the transfer
        // reports that the sink stopped it.
        error_ = std::move(*error);
        return false;
      }
      if (auto* piece = std::get_if<std::string>(&outcome)) {
        // A failure to deliver does not end the answer: the note is still written.
        (void)app_.emit_event(kAnswerEvent, serialize_answer_piece(AnswerPiece{
                                                request_.meeting_id, request_.heading, *piece}));
      }
    }
    // Consumed lines are erased together after the loop, so the tail moves once per piece and not
    // once per line.
    buffer_.erase(0, start);
    if (buffer_.size() > kMaxLineBytes) {
      error_ = OpenRouterError::network("строка ответа слишком длинная");
      return false;
    }
    return true;
  }

  const StreamState& state() const { return state_; }
  const std::optional<OpenRouterError>& error() const { return error_; }

 private:
  AppHandle& app_;
  const ChatRequest& request_;
  StreamState state_;
  std::string buffer_;  // at most one unfinished line between pieces
  std::optional<OpenRouterError> error_;
};

}  // namespace

std::string serialize_answer_piece(const AnswerPiece& piece) {
  json::Writer w;
  w.begin_object();
  w.key("meeting_id").string(piece.meeting_id);
  w.key("heading").string(piece.heading);
  w.key("text").string(piece.text);
  w.end_object();
  return w.take();
}

std::string chat_body(const ChatRequest& request) {
  using V = json::Value;
  auto message = [](std::string content, std::string role) {
    return V::object({{"content", V::from_string(std::move(content))},
                      {"role", V::from_string(std::move(role))}});
  };
  return request_body(V::object({
      {"max_tokens", V::from_unsigned(kMaxTokens)},
      {"messages",
       V::array({message(request.system_prompt, "system"), message(request.user_prompt, "user")})},
      {"model", V::from_string(request.model)},
      {"stream", V::from_bool(true)},
      {"usage", V::object({{"include", V::from_bool(true)}})},
  }));
}

// Decides between piecewise and whole reading. A status outside 2xx is refused here so that an
// error body is collected whole for check_status. A content type with other bytes than printable
// ASCII and tabs counts as none; parameters do no harm, as in "text/event-stream; charset=utf-8".
bool is_event_stream(std::uint16_t status, const std::optional<std::string>& content_type) {
  if (status < 200 || status > 299 || !content_type) return false;
  for (char c : *content_type) {
    const auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) return false;
  }
  return content_type->find("text/event-stream") != std::string::npos;
}

// Lines without "data:", the "[DONE]" mark and payloads that do not parse give an empty outcome,
// and reading goes on. For example, data:
// {"choices":[{"delta":{"content":"Hi"},"finish_reason":null}]} appends "Hi" to the state and
// returns it, leaving finish_reason as it was.
SseOutcome handle_sse_line(StreamState& state, std::string_view line) {
  if (line.size() < 5 || !line.starts_with("data:")) return {};
  std::string_view payload = trim(line.substr(5));
  if (payload.empty() || payload == "[DONE]") return {};
  auto parsed = json::parse(payload);
  if (!parsed) return {};
  const json::Value& v = *parsed;

  // Looked at before the choices, so an event carrying both ends the reading. An error object
  // without a text message is handled like an ordinary event.
  if (const json::Value* error = v.find("error"); error != nullptr && error->kind == Kind::Object) {
    const json::Value* message = error->find("message");
    if (message != nullptr && message->kind == Kind::String) {
      const json::Value* code = error->find("code");
      // A code of 429 gives status 429; the string "429" or a missing code gives
      // kStreamErrorStatus.
      const std::uint16_t status = code != nullptr && code->kind == Kind::Unsigned
                                       ? static_cast<std::uint16_t>(code->unsigned_number & 0xFFFF)
                                       : kStreamErrorStatus;
      return OpenRouterError::http(status, message->string);
    }
  }

  const json::Value* choice = first_choice(v);
  if (choice == nullptr) return {};
  // Read before the delta, whose branch returns early: one event may carry both the last text and
  // the reason.
  if (const json::Value* reason = choice->find("finish_reason");
      reason != nullptr && reason->kind == Kind::String) {
    state.finish_reason = reason->string;
  }
  if (const json::Value* delta = choice->find("delta"); delta != nullptr) {
    const json::Value* content = delta->find("content");
    if (content != nullptr && content->kind == Kind::String && !content->string.empty()) {
      state.content += content->string;
      return content->string;
    }
  }
  return {};
}

// Only "stop" with some text counts as an answer. "length" with text gives Incomplete("length")
// and the partial text is dropped; "stop" without text gives Incomplete("stop").
Result<ChatAnswer, OpenRouterError> finish_answer(std::string_view finish_reason,
                                                  std::string content) {
  if (finish_reason.empty()) return err(OpenRouterError::incomplete("пустой ответ"));
  if (finish_reason == "stop" && !content.empty()) return ChatAnswer{std::move(content)};
  return err(OpenRouterError::incomplete(std::string(finish_reason)));
}

// Trimming waits until the end: the pieces were emitted untrimmed, since a space at the edge of
// one may separate two words.
Result<ChatAnswer, OpenRouterError> finish_stream(const StreamState& state) {
  return finish_answer(state.finish_reason, trimmed(state.content));
}

// A missing or mistyped field leaves its string empty, and finish_answer turns that into the
// matching error. The text sits under "message" here, not under "delta" as in a stream.
Result<ChatAnswer, OpenRouterError> parse_completion(const json::Value& answer) {
  std::string reason;
  std::string content;
  if (const json::Value* choice = first_choice(answer)) {
    if (const json::Value* r = choice->find("finish_reason");
        r != nullptr && r->kind == Kind::String)
      reason = r->string;
    if (const json::Value* message = choice->find("message")) {
      const json::Value* c = message->find("content");
      if (c != nullptr && c->kind == Kind::String) content = trimmed(c->string);
    }
  }
  return finish_answer(reason, std::move(content));
}

Result<ChatAnswer, OpenRouterError> stream_chat(const OpenRouterClient& client, AppHandle& app,
                                                const ChatRequest& request, std::stop_token stop) {
  const HttpRequest http_request{HttpRequest::Method::Post, "/chat/completions",
                                 chat_body(request)};
  ChatSink sink(app, request);
  auto outcome = perform_transfer(client, http_request, stop, &sink);
  if (!outcome) return err(std::move(outcome).error());
  // Tested before `streamed`, which is also true for a transfer the sink stopped; otherwise the
  // half-read state would be judged in place of the sink's error.
  if (outcome->stopped_by_sink) return err(without_key(*sink.error(), client.key));
  if (outcome->streamed) {
    auto answer = finish_stream(sink.state());
    if (!answer) return err(without_key(std::move(answer).error(), client.key));
    return answer;
  }

  auto value = check_status(outcome->status, utf8_lossy(outcome->body), client.key);
  if (!value) return err(without_key(std::move(value).error(), client.key));
  auto answer = parse_completion(*value);
  if (!answer) return err(without_key(std::move(answer).error(), client.key));

  // The same promise as for streamed pieces: nothing reaches the window once
  // the caller has asked to stop.
  std::mutex gate;
  bool cancelled = false;
  // If stop was requested already, the constructor runs this callback at once on this thread, so
  // `gate` must not be held yet.
  std::stop_callback on_stop(stop, [&] {
    std::lock_guard lock(gate);
    cancelled = true;
  });
  // Declared after `on_stop` and so released before it is destroyed: that destructor waits for a
  // callback running on another thread, which may itself be waiting for `gate`. Holding the lock
  // through the emit makes a stop request wait for the delivery.
  std::lock_guard lock(gate);
  if (cancelled) return err(OpenRouterError::network("запрос отменён"));
  (void)app.emit_event(kAnswerEvent, serialize_answer_piece(AnswerPiece{
                                         request.meeting_id, request.heading, answer->content}));
  return answer;
}

}  // namespace dazo
