/*
 * Turns finished HTTP transfers into JSON values or an OpenRouterError, and reads key information
 * from them. send_request yields a status and decoded text whatever the status is, and
 * check_status then decides whether that status counts as success. fetch_key_info runs the whole
 * chain and ends in parse_key_info. Messages copied out of a server's error object leave
 * check_status unmasked, so a caller has to pass its error through without_key before handing it
 * on. Nothing here keeps state between calls.
 */
#include "app/openrouter/openrouter_client.h"

#include "app/openrouter/http_transfer.h"
#include "core/text.h"

namespace dazo {

namespace {

// How much of a body that is no error object the user gets to see.
constexpr std::size_t kBodyExcerptChars = 300;

}  // namespace

std::string OpenRouterError::display_text() const {
  switch (kind_) {
    case Kind::Unauthorized:
      return "OpenRouter не принял ключ — проверь его в настройках";
    case Kind::PaymentRequired:
      return "На счёте OpenRouter не хватает средств";
    case Kind::RateLimited:
      return "OpenRouter просит подождать: слишком много запросов";
    case Kind::Http:
      return "OpenRouter ответил " + std::to_string(status_) + ": " + message_;
    case Kind::Network:
      return "Нет связи с OpenRouter: " + message_;
    case Kind::Incomplete:
      return "Модель не закончила ответ (" + message_ + ") — попробуй ещё раз или другую модель";
  }
  // Reached only when kind_ holds none of the listed values; the switch has no default, so a
  // compiler can warn about a kind added without a text.
  return message_;
}

// An absent value is written as null, not left out or set to 0, so the reader can tell an unknown
// limit from an exhausted one.
std::string serialize_key_info(const KeyInfo& info) {
  json::Writer w;
  w.begin_object();
  w.key("label");
  if (info.label) {
    w.string(*info.label);
  } else {
    w.null();
  }
  w.key("limit_remaining");
  if (info.limit_remaining) {
    w.double_number(*info.limit_remaining);
  } else {
    w.null();
  }
  w.key("usage");
  if (info.usage) {
    w.double_number(*info.usage);
  } else {
    w.null();
  }
  w.key("is_free_tier").boolean(info.is_free_tier);
  w.end_object();
  return w.take();
}

std::string request_body(const json::Value& body) {
  json::Writer w(json::Style::Compact);
  w.value(body, json::KeyOrder::ByteOrder);
  return w.take();
}

Result<HttpReply, OpenRouterError> send_request(const OpenRouterClient& client,
                                                const HttpRequest& request, std::stop_token stop) {
  // The null sink selects whole-body mode, so outcome->body holds the complete answer.
  auto outcome = perform_transfer(client, request, std::move(stop), nullptr);
  if (!outcome) return err(std::move(outcome).error());
  return HttpReply{outcome->status, utf8_lossy(outcome->body)};
}

// first_chars returns a view into the temporary masked string, so the copy into a new std::string
// must happen within this same expression.
std::string body_excerpt(std::string_view body, std::string_view key) {
  // Masked before the cut: a key across the cut would keep its first part.
  return std::string(first_chars(without_key(std::string(body), key), kBodyExcerptChars));
}

Result<json::Value, OpenRouterError> check_status(std::uint16_t status, std::string_view body,
                                                  std::string_view key) {
  // A success status is not enough: a 200 with an HTML page becomes an Http error with status 200.
  if (status >= 200 && status <= 299) {
    auto parsed = json::parse(body);
    if (!parsed) return err(OpenRouterError::http(status, "ответ не JSON: " + parsed.error()));
    return std::move(parsed).value();
  }
  if (status == 401 || status == 403) return err(OpenRouterError::unauthorized());
  if (status == 402) return err(OpenRouterError::payment_required());
  if (status == 429) return err(OpenRouterError::rate_limited());
  // With status 404, {"error":{"message":"No such model"}} gives Http(404, "No such model"). An
  // error that is a plain string, or has no string message, falls through to the excerpt.
  if (auto parsed = json::parse(body)) {
    const json::Value* error = parsed->find("error");
    if (error != nullptr && error->kind == json::Value::Kind::Object) {
      const json::Value* message = error->find("message");
      if (message != nullptr && message->kind == json::Value::Kind::String) {
        return err(OpenRouterError::http(status, message->string));
      }
    }
  }
  return err(OpenRouterError::http(status, body_excerpt(body, key)));
}

KeyInfo parse_key_info(const json::Value& answer) {
  const json::Value* data = answer.find("data");
  // Both {"data":{"usage":1.5}} and a bare {"usage":1.5} are read as usage 1.5.
  if (data == nullptr) data = &answer;
  KeyInfo info;
  if (const json::Value* label = data->find("label");
      label != nullptr && label->kind == json::Value::Kind::String) {
    info.label = label->string;
  }
  // A null or non-numeric limit leaves the optional empty, which serialize_key_info writes as null
  // again.
  if (const json::Value* v = data->find("limit_remaining"); v != nullptr && v->is_number()) {
    info.limit_remaining = v->number;
  }
  if (const json::Value* v = data->find("usage"); v != nullptr && v->is_number()) {
    info.usage = v->number;
  }
  const json::Value* free = data->find("is_free_tier");
  info.is_free_tier = free != nullptr && free->kind == json::Value::Kind::Bool && free->boolean;
  return info;
}

Result<KeyInfo, OpenRouterError> fetch_key_info(const OpenRouterClient& client,
                                                std::stop_token stop) {
  auto reply =
      send_request(client, HttpRequest{HttpRequest::Method::Get, "/key", {}}, std::move(stop));
  if (!reply) return err(std::move(reply).error());
  auto answer = check_status(reply->status, reply->body, client.key);
  if (!answer) return err(without_key(std::move(answer).error(), client.key));
  KeyInfo info = parse_key_info(*answer);
  // The label is the service's own text; it must not hand the key back to the page.
  if (info.label) info.label = without_key(std::move(*info.label), client.key);
  return info;
}

}  // namespace dazo
