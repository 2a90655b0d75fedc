// The one client of the OpenRouter HTTP API: key information, and the shared
// send-and-read steps and status mapping that speech-to-text and chat use.
// Calls block the calling thread (run them on a worker); cancellable ones take
// a std::stop_token that ends the transfer at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/json.h"

namespace dazo {

// The error of every OpenRouter call. Callers show `display_text()` only.
class OpenRouterError {
 public:
  enum class Kind { Unauthorized, PaymentRequired, RateLimited, Http, Network, Incomplete };

  static OpenRouterError unauthorized() { return OpenRouterError(Kind::Unauthorized, {}, 0); }
  static OpenRouterError payment_required() {
    return OpenRouterError(Kind::PaymentRequired, {}, 0);
  }
  static OpenRouterError rate_limited() { return OpenRouterError(Kind::RateLimited, {}, 0); }
  static OpenRouterError http(std::uint16_t status, std::string message) {
    return OpenRouterError(Kind::Http, std::move(message), status);
  }
  static OpenRouterError network(std::string transport_text) {
    return OpenRouterError(Kind::Network, std::move(transport_text), 0);
  }
  static OpenRouterError incomplete(std::string reason) {
    return OpenRouterError(Kind::Incomplete, std::move(reason), 0);
  }

  Kind kind() const { return kind_; }
  // Http: the message; Network: the transport's text; Incomplete: the reason.
  const std::string& message() const { return message_; }
  std::uint16_t status() const { return status_; }  // Http only

  std::string display_text() const;

  bool operator==(const OpenRouterError&) const = default;

 private:
  OpenRouterError(Kind kind, std::string message, std::uint16_t status)
      : kind_(kind), message_(std::move(message)), status_(status) {}

  Kind kind_;
  std::string message_;
  std::uint16_t status_;
};

// What the key-information request reports about a key.
struct KeyInfo {
  std::optional<std::string> label;
  std::optional<double> limit_remaining;
  std::optional<double> usage;
  bool is_free_tier = false;

  bool operator==(const KeyInfo&) const = default;
};

// {"label":…,"limit_remaining":…,"usage":…,"is_free_tier":…}: the reply of the
// key commands, numbers as JSON floating-point numbers, none as null.
std::string serialize_key_info(const KeyInfo& info);

struct OpenRouterConfig {
  static constexpr std::string_view kDefaultBase = "https://openrouter.ai/api/v1";
  // Read when a client is made; lets tests reach a plain-HTTP server on the
  // loopback without weakening TLS for the real service.
  static constexpr const char* kBaseEnvironmentVariable = "DAZO_OPENROUTER_BASE_URL";

  // Empty: the environment variable when it is set and not empty, else kDefaultBase.
  std::string base;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  // From the start of the request to the end of the body, streamed answers included.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(600);
};

class HttpClient;  // the transport behind a client; shared by its requests

// Built for one operation and dropped with it; immutable, so several threads
// may send through one client at once (they share its connection pool).
struct OpenRouterClient {
  std::string base;  // no trailing '/'
  std::string key;   // sent as the bearer token exactly as given
  std::shared_ptr<HttpClient> http;
};

// Whether a key can be sent as a header value: no control character but tab.
// Requests with any other key fail as `Network` before anything is sent.
bool is_header_safe(std::string_view key);

// Never fails: a transport that cannot start is a fault of the process.
OpenRouterClient new_openrouter_client(std::string key, OpenRouterConfig config = {});

struct HttpRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string path;       // appended to the base, e.g. "/key"
  std::string json_body;  // Post only; sent with "Content-Type: application/json"
};

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;  // decoded as UTF-8, invalid sequences replaced by U+FFFD
};

// Sends the request and reads the whole body. Every failure to send or to read
// (no connection, TLS, the two timeouts, a key that cannot be a header value,
// a cut body, `stop` requested) is `Network`. No error text holds the key.
Result<HttpReply, OpenRouterError> send_request(const OpenRouterClient& client,
                                                const HttpRequest& request,
                                                std::stop_token stop = {});

// The status mapping shared by every request: a 2xx JSON body is the value,
// anything else an `OpenRouterError`. `key` is the request's key: it is masked
// in a body excerpt before the excerpt is cut, so no part of it survives. It
// has no default, so that no caller can forget it.
Result<json::Value, OpenRouterError> check_status(std::uint16_t status, std::string_view body,
                                                  std::string_view key);

// The first 300 characters of a body that is no error object, the key masked first.
std::string body_excerpt(std::string_view body, std::string_view key);

// GET /key.
Result<KeyInfo, OpenRouterError> fetch_key_info(const OpenRouterClient& client,
                                                std::stop_token stop = {});
// The reading of the key-information answer on its own; never fails.
KeyInfo parse_key_info(const json::Value& answer);

// A JSON request body: compact, members in ascending key byte order at every level.
std::string request_body(const json::Value& body);

}  // namespace dazo
