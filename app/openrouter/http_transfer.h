// The one transfer loop under every OpenRouter request (module-internal).
// It keeps libcurl out of every other file.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/openrouter/openrouter_client.h"
#include "base/result.h"

namespace dazo {

// Receives a response as it arrives. Both calls run on the calling thread of
// `perform_transfer`; `on_body_piece` runs under the cancellation gate, so once
// the caller's stop request has returned it is never called again.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The final response head. True: hand the body over piece by piece;
  // false: collect it whole.
  virtual bool stream_body(std::uint16_t status,
                           const std::optional<std::string>& content_type) = 0;
  // A piece of a streamed body. False stops the transfer (the sink keeps why).
  virtual bool on_body_piece(std::string_view bytes) = 0;
};

struct TransferOutcome {
  std::uint16_t status = 0;
  bool streamed = false;
  bool stopped_by_sink = false;
  std::string body;  // raw bytes; whole-body mode only
};

// Sends the request. `sink` may be null (whole body, no streaming). Errors are
// `Network` with the transport's text, never holding the key.
Result<TransferOutcome, OpenRouterError> perform_transfer(const OpenRouterClient& client,
                                                          const HttpRequest& request,
                                                          std::stop_token stop, ResponseSink* sink);

// The error with every occurrence of the key replaced: server texts are
// passed on to the user and must not carry the key back.
OpenRouterError without_key(OpenRouterError error, std::string_view key);
std::string without_key(std::string text, std::string_view key);

// The base address a client uses: `configured` when not empty, else the
// environment override when set and not empty, else the real service;
// trailing '/' removed.
std::string resolve_base(std::string_view configured);

}  // namespace dazo
