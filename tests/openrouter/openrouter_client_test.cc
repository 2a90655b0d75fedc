#include "app/openrouter/openrouter_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "base/unique_fd.h"
#include "tests/openrouter/fake_openrouter.h"
#include "tests/openrouter/tls_listener.h"

namespace dazo {
namespace {

using testing::FakeOpenRouter;
using testing::FakeReply;
using namespace std::chrono_literals;

// Plain ASCII, so it passes the header check, and long enough for the leak test to search for its
// first ten characters alone.
constexpr std::string_view kKey = "sk-or-v1-0123456789abcdef";

// The long default keeps slow machines from failing tests that expect an answer; tests that expect
// a timeout pass a short one.
OpenRouterConfig config_for(const FakeOpenRouter& fake,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  OpenRouterConfig c;
  c.base = fake.base_url();
  c.request_timeout = timeout;
  return c;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// curl's wording of one failure varies in case between versions.
std::string lowered_message(const OpenRouterError& e) {
  std::string message = e.message();
  std::transform(message.begin(), message.end(), message.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return message;
}

// The "<ok>" marker lets one table column hold both successes and error texts.
std::string error_text(const Result<json::Value, OpenRouterError>& r) {
  return r ? std::string("<ok>") : r.error().display_text();
}

// Pins the exact wording shown to the user. An HTTP error with an empty message still keeps the
// colon and the space after it.
TEST(OpenRouterError, DisplayTexts) {
  const struct {
    OpenRouterError error;
    std::string_view text;
  } cases[] = {
      {OpenRouterError::unauthorized(), "OpenRouter не принял ключ — проверь его в настройках"},
      {OpenRouterError::payment_required(), "На счёте OpenRouter не хватает средств"},
      {OpenRouterError::rate_limited(), "OpenRouter просит подождать: слишком много запросов"},
      {OpenRouterError::http(502, "Bad gateway"), "OpenRouter ответил 502: Bad gateway"},
      {OpenRouterError::http(400, ""), "OpenRouter ответил 400: "},
      {OpenRouterError::network("Couldn't connect"), "Нет связи с OpenRouter: Couldn't connect"},
      {OpenRouterError::incomplete("length"),
       "Модель не закончила ответ (length) — попробуй ещё раз или другую модель"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display_text(), c.text);
}

TEST(CheckStatus, MapsStatusAndBody) {
  // "<html>" has 6 characters and 994 more make 1000, of which the error text may quote only the
  // first 300.
  const std::string html = "<html>" + repeat("x", 994);  // 1000 characters
  // 400 letters of two bytes each. The expected excerpt is 300 letters, or 600 bytes, so the limit
  // counts characters and never splits one.
  const std::string cyrillic = repeat("ж", 400);
  // A string in error.message is used even when it is empty. A message of another type, such as 7,
  // or a missing one falls back to the raw body. For 401, 403, 402 and 429 the status alone
  // decides the text, and a 2xx body may have white space around its JSON.
  const struct {
    std::uint16_t status;
    std::string body;
    std::string text;  // display text; "<ok>" for a value
  } cases[] = {
      {200, R"({"a":1})", "<ok>"},
      {204, " \n{\"a\":1}\n ", "<ok>"},
      {401, "", "OpenRouter не принял ключ — проверь его в настройках"},
      {403, R"({"error":{"message":"x"}})", "OpenRouter не принял ключ — проверь его в настройках"},
      {402, "", "На счёте OpenRouter не хватает средств"},
      {429, "", "OpenRouter просит подождать: слишком много запросов"},
      {500, R"({"error":{"message":"Internal trouble"}})",
       "OpenRouter ответил 500: Internal trouble"},
      {502, html, "OpenRouter ответил 502: " + html.substr(0, 300)},
      {502, cyrillic, "OpenRouter ответил 502: " + repeat("ж", 300)},
      {400, R"({"error":{"message":7}})", R"(OpenRouter ответил 400: {"error":{"message":7}})"},
      {400, R"({"error":{"message":""}})", "OpenRouter ответил 400: "},
      {404, R"({"detail":"gone"})", R"(OpenRouter ответил 404: {"detail":"gone"})"},
      {418, "short", "OpenRouter ответил 418: short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(check_status(c.status, c.body, "")), c.text) << c.status << " " << c.body;
  }
}

TEST(CheckStatus, TwoHundredThatIsNotJson) {
  for (std::string_view body : {"", "not json", "{\"a\":1} trailing"}) {
    auto r = check_status(200, body, "");
    ASSERT_FALSE(r);
    // The server did answer, so the failure counts as Http with the original status 200, not as
    // Network.
    EXPECT_EQ(r.error().kind(), OpenRouterError::Kind::Http);
    EXPECT_EQ(r.error().status(), 200);
    // Only the fixed start is compared, since the rest depends on the body.
    EXPECT_TRUE(r.error().message().starts_with("ответ не JSON: ")) << r.error().message();
  }
}

TEST(KeyInfo, ReadsTheAnswer) {
  // Fields come from "data" when that key exists and from the top level otherwise. A null "data"
  // still counts as existing, so the "top" label beside it is ignored. A field of the wrong type
  // is dropped on its own: label 7 and the string "true" are lost while limit_remaining 5 in the
  // same object is kept.
  const struct {
    std::string_view answer;
    KeyInfo info;
  } cases[] = {
      {R"({"data":{"label":"sk-or-v1-abc...xyz","limit_remaining":12.5,"usage":0.25,"is_free_tier":true}})",
       {"sk-or-v1-abc...xyz", 12.5, 0.25, true}},
      {R"({"label":"top","usage":3,"is_free_tier":false})", {"top", std::nullopt, 3.0, false}},
      {R"({"data":null,"label":"top"})", {}},
      {R"({"data":{"is_free_tier":"true","limit_remaining":5,"label":7}})",
       {std::nullopt, 5.0, std::nullopt, false}},
      {R"({"data":{"limit_remaining":null,"usage":"1"}})", {}},
      {R"({"data":[1,2]})", {}},
      {R"([])", {}},
      {R"({"data":{"limit_remaining":-2}})", {std::nullopt, -2.0, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.answer);
    ASSERT_TRUE(v) << c.answer;
    EXPECT_EQ(parse_key_info(*v), c.info) << c.answer;
  }
}

// Absent values are written as null, not left out. Whole numbers keep a fraction, so 5.0 stays
// "5.0", while 1e16 turns to exponent form.
TEST(KeyInfo, Serializes) {
  EXPECT_EQ(serialize_key_info({"my key", 5.0, 0.125, true}),
            R"({"label":"my key","limit_remaining":5.0,"usage":0.125,"is_free_tier":true})");
  EXPECT_EQ(serialize_key_info({}),
            R"({"label":null,"limit_remaining":null,"usage":null,"is_free_tier":false})");
  EXPECT_EQ(serialize_key_info({"\"q\"", 1e16, 10.0, false}),
            R"({"label":"\"q\"","limit_remaining":1e+16,"usage":10.0,"is_free_tier":false})");
}

TEST(RequestBody, CompactWithKeysInByteOrder) {
  using V = json::Value;
  // The keys go in as b, a, _ and must come out as _, a, b, because '_' is 0x5F and 'a' is 0x61.
  // "Z" (0x5A) precedes "z" for the same reason. The order applies at every depth, also to objects
  // inside arrays, and "é" stays raw UTF-8 without an escape.
  V body = V::object(
      {{"b", V::from_unsigned(1)},
       {"a", V::object({{"z", V::from_bool(true)}, {"Z", V::null()}})},
       {"_", V::array({V::object({{"y", V::from_string("é")}, {"x", V::from_int(-1)}})})}});
  EXPECT_EQ(request_body(body), R"({"_":[{"x":-1,"y":"é"}],"a":{"Z":null,"z":true},"b":1})");
}

TEST(Client, BaseAddress) {
  ::unsetenv(OpenRouterConfig::kBaseEnvironmentVariable);
  // The variable is unset just before, so a value from the surrounding shell cannot hide the
  // default.
  EXPECT_EQ(new_openrouter_client("k").base, OpenRouterConfig::kDefaultBase);
  ::setenv(OpenRouterConfig::kBaseEnvironmentVariable, "http://127.0.0.1:9/api/v1//", 1);
  // Both trailing slashes are gone; otherwise joining a path such as "/key" would double them.
  EXPECT_EQ(new_openrouter_client("k").base, "http://127.0.0.1:9/api/v1");
  ::setenv(OpenRouterConfig::kBaseEnvironmentVariable, "", 1);
  // A variable that is set but empty counts as unset.
  EXPECT_EQ(new_openrouter_client("k").base, OpenRouterConfig::kDefaultBase);
  ::unsetenv(OpenRouterConfig::kBaseEnvironmentVariable);
  OpenRouterConfig c;
  c.base = "https://example.test/api/v1/";
  EXPECT_EQ(new_openrouter_client("k", c).base, "https://example.test/api/v1");
}

TEST(Client, EnvironmentIsReadWhenTheClientIsMade) {
  FakeOpenRouter fake;
  fake.on("/api/v1/key", FakeReply::json(200, R"({"data":{"label":"env"}})"));
  ::setenv(OpenRouterConfig::kBaseEnvironmentVariable, fake.base_url().c_str(), 1);
  const OpenRouterClient client = new_openrouter_client(std::string(kKey));
  ::unsetenv(OpenRouterConfig::kBaseEnvironmentVariable);
  // The variable is already unset here, so reaching the fake server shows that the client kept the
  // address it read when it was made.
  auto info = fetch_key_info(client);
  ASSERT_TRUE(info) << info.error().display_text();
  EXPECT_EQ(info->label, "env");
}

TEST(Client, PlainHttpOnlyToTheLoopback) {
  // Refused before any lookup or connection: nothing leaves the machine.
  for (std::string_view base :
       {"http://example.invalid/api/v1", "http://127.0.0.1@example.invalid/x",
        "ftp://127.0.0.1/api/v1", "not a url"}) {
    OpenRouterConfig c;
    c.base = base;
    auto r = fetch_key_info(new_openrouter_client(std::string(kKey), c));
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().kind(), OpenRouterError::Kind::Network) << base;
  }
}

TEST(FetchKeyInfo, OverTheWire) {
  const struct {
    FakeReply reply;
    std::string text;  // display text, or the serialized KeyInfo
  } cases[] = {
      {FakeReply::json(
           200, R"({"data":{"label":"L","limit_remaining":5,"usage":1.5,"is_free_tier":true}})"),
       R"({"label":"L","limit_remaining":5.0,"usage":1.5,"is_free_tier":true})"},
      {FakeReply::json(200, R"({"data":null})"),
       R"({"label":null,"limit_remaining":null,"usage":null,"is_free_tier":false})"},
      {FakeReply::json(401, R"({"error":{"message":"No auth"}})"),
       "OpenRouter не принял ключ — проверь его в настройках"},
      {FakeReply::json(403, ""), "OpenRouter не принял ключ — проверь его в настройках"},
      {FakeReply::json(402, ""), "На счёте OpenRouter не хватает средств"},
      {FakeReply::json(429, ""), "OpenRouter просит подождать: слишком много запросов"},
      {FakeReply::json(500, R"({"error":{"message":"Boom"}})"), "OpenRouter ответил 500: Boom"},
      {FakeReply::text(503, "text/html", "<h1>down</h1>"), "OpenRouter ответил 503: <h1>down</h1>"},
      {FakeReply::text(200, "text/plain", "\xff\xfe{"), ""},  // checked below
      // Past the 64 MiB cap: the answer is refused, and the connection is not blamed.
      {FakeReply::json(200, std::string((std::size_t{64} << 20) + 1, ' ')),
       "OpenRouter ответил 200: ответ больше 64 МиБ, такой ответ не принимается"},
      // Redirects are not followed: the key goes nowhere else.
      {[] {
         FakeReply r = FakeReply::text(302, "text/plain", "moved");
         // Points back at the same fake server, so a followed redirect would show up as a second
         // request.
         r.headers = {{"Location", "/api/v1/elsewhere"}};
         return r;
       }(),
       "OpenRouter ответил 302: moved"},
  };
  for (const auto& c : cases) {
    FakeOpenRouter fake;
    fake.on("/api/v1/key", c.reply);
    auto r = fetch_key_info(new_openrouter_client(std::string(kKey), config_for(fake)));
    // An empty text marks the row whose body is invalid UTF-8; only the start of its message is
    // fixed.
    if (c.text.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().display_text().starts_with("OpenRouter ответил 200: ответ не JSON: "));
    } else {
      EXPECT_EQ(r ? serialize_key_info(*r) : r.error().display_text(), c.text);
    }
    // One request per case: no retry after an error status and no second hop after the 302.
    ASSERT_EQ(fake.request_count(), 1u);
  }
}

TEST(FetchKeyInfo, SendsItsHeadersOnly) {
  FakeOpenRouter fake;
  fake.on("/api/v1/key", FakeReply::json(200, "{}"));
  ASSERT_TRUE(fetch_key_info(new_openrouter_client(std::string(kKey), config_for(fake))));
  // A named copy, because the pointers returned by header() below lead into it.
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.request_line(), "GET /api/v1/key HTTP/1.1");
  // Has to stop the test on null, since the next line dereferences the pointer.
  ASSERT_NE(r.header("Authorization"), nullptr);
  EXPECT_EQ(*r.header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(r.header_count("Authorization"), 1u);
  ASSERT_NE(r.header("X-Title"), nullptr);
  EXPECT_EQ(*r.header("X-Title"), "Zandrik Dazo");
  EXPECT_EQ(r.header("Content-Type"), nullptr);
  // curl can add Expect by itself to requests with a body; a GET must go out without it.
  EXPECT_EQ(r.header("Expect"), nullptr);
  EXPECT_EQ(r.body, "");
}

// One connection on 127.0.0.1 whose request head is kept byte for byte: the
// fake server's header map would lose the order the client wrote them in.
class RawHeadCapture {
 public:
  RawHeadCapture() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_.valid() ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::listen(listener_.get(), 1) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // Serves one connection and ends. The socket already listens at this point, so a client may
    // connect before the thread reaches accept.
    thread_ = std::thread([this] {
      UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
      if (!conn.valid()) return;
      char buf[4096];
      // The head may arrive in several pieces. Searching all of it each time also finds a blank
      // line split between two reads.
      while (head_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      // Keeps the line break that ends the last header and drops the blank line and any body bytes
      // after it. names() relies on this ending to know where to stop.
      head_.resize(head_.find("\r\n\r\n") + 2);
      const std::string_view reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}";
      (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  ~RawHeadCapture() {
    // Wakes an accept that no request came to.
    ::shutdown(listener_.get(), SHUT_RDWR);
    // Joins before the members go away, because the thread uses listener_ and head_.
    if (thread_.joinable()) thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }
  // The header names in the order they were sent; valid once the request has ended.
  std::vector<std::string> names() {
    // The join makes head_ readable without a lock, as the thread no longer writes to it. A second
    // call finds nothing to join and reads the same text.
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> out;
    // Starts at the end of the request line, which is thereby skipped. For "GET /x HTTP/1.1\r\nA:
    // 1\r\nB: 2\r\n" it yields "A" and "B"; at the last line break at + 2 equals the size, and the
    // loop ends.
    for (std::size_t at = head_.find("\r\n"); at != std::string::npos && at + 2 < head_.size();
         at = head_.find("\r\n", at + 2)) {
      out.push_back(head_.substr(at + 2, head_.find(':', at + 2) - (at + 2)));
    }
    return out;
  }

 private:
  UniqueFd listener_;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

TEST(SendRequest, OwnHeadersInTheirOrder) {
  const struct {
    HttpRequest::Method method;
    std::vector<std::string> names;  // the system's own headers among those sent
  } cases[] = {
      {HttpRequest::Method::Get, {"Authorization", "X-Title"}},
      {HttpRequest::Method::Post, {"Authorization", "X-Title", "Content-Type"}},
  };
  for (const auto& c : cases) {
    RawHeadCapture capture;
    OpenRouterConfig config;
    config.base = capture.base_url();
    auto r = send_request(
        new_openrouter_client(std::string(kKey), config),
        HttpRequest{c.method, "/x",
                    c.method == HttpRequest::Method::Post ? std::string("{}") : std::string()});
    // Must hold before names() is called: with no request made, the thread would still sit in
    // accept and the join would never return.
    ASSERT_TRUE(r) << r.error().display_text();
    std::vector<std::string> own;
    for (const std::string& name : capture.names()) {
      // Headers that curl adds itself, such as Host, are passed over. Expect is let through
      // although no case lists it, so that its presence fails the comparison.
      if (name == "Authorization" || name == "X-Title" || name == "Content-Type" ||
          name == "Expect") {
        own.push_back(name);
      }
    }
    EXPECT_EQ(own, c.names);
  }
}

TEST(SendRequest, TransportFailuresAreNetwork) {
  struct Case {
    const char* name;
    FakeReply reply;
  };
  const Case cases[] = {
      {"stall before the head", FakeReply::stall()},
      {"cut body", FakeReply::cut(R"({"data":{"label":"long enough"}})", 5)},
      {"head then stalled body",
       [] {
         // The head arrives with status 200 and the body then stops halfway, so a good status must
         // not hide the failure.
         FakeReply r = FakeReply::event_stream({R"({"data":)"});
         r.content_type = "application/json";
         r.hang_after_chunks = true;
         return r;
       }()},
      {"answer after the timeout",
       [] {
         FakeReply r = FakeReply::json(200, "{}");
         // Far beyond the 400 ms limit used below. The fake server's destructor wakes the pause,
         // so the test does not sit out the five seconds.
         r.delay = 5s;
         return r;
       }()},
  };
  for (const auto& c : cases) {
    FakeOpenRouter fake;
    fake.on("/api/v1/key", c.reply);
    // The short limit ends the stalled and delayed cases. The cut body needs no timeout: 32 bytes
    // are announced, 5 are sent, and the connection drops.
    auto r = fetch_key_info(new_openrouter_client(std::string(kKey), config_for(fake, 400ms)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), OpenRouterError::Kind::Network) << c.name;
    EXPECT_TRUE(r.error().display_text().starts_with("Нет связи с OpenRouter: ")) << c.name;
    EXPECT_GT(r.error().message().size(), 0u) << c.name;
  }
}

TEST(SendRequest, ClosedPortIsNetwork) {
  OpenRouterConfig c;
  c.base = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api/v1";
  auto r = fetch_key_info(new_openrouter_client(std::string(kKey), c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenRouterError::Kind::Network);
  EXPECT_TRUE(r.error().display_text().starts_with("Нет связи с OpenRouter: "));
}

TEST(SendRequest, AnUntrustedCertificateIsNetwork) {
  testing::SelfSignedTlsListener tls;
  OpenRouterConfig c;
  c.base = "https://127.0.0.1:" + std::to_string(tls.port()) + "/api/v1";
  c.request_timeout = 10s;
  auto r = fetch_key_info(new_openrouter_client(std::string(kKey), c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenRouterError::Kind::Network);
  // The word "certificate" tells a failed verification from other network errors, such as a
  // refused connection, which have the same kind.
  const std::string message = lowered_message(r.error());
  EXPECT_NE(message.find("certificate"), std::string::npos) << r.error().message();
}

TEST(SendRequest, ConnectTimeoutIsNetwork) {
  testing::FullListener full;
  OpenRouterConfig c;
  c.base = "http://127.0.0.1:" + std::to_string(full.port()) + "/api/v1";
  // Only the connect limit is shortened, since the full listener never completes the handshake and
  // no request gets sent.
  c.connect_timeout = 300ms;
  auto r = fetch_key_info(new_openrouter_client(std::string(kKey), c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenRouterError::Kind::Network);
  // curl words it "Timeout was reached" or "Connection timeout after 300 ms", by timing.
  const std::string message = lowered_message(r.error());
  EXPECT_NE(message.find("timeout"), std::string::npos) << r.error().message();
  EXPECT_TRUE(r.error().display_text().starts_with("Нет связи с OpenRouter: "));
}

TEST(SendRequest, KeyThatCannotBeAHeaderIsRefusedBeforeSending) {
  FakeOpenRouter fake;
  fake.on("/api/v1/key", FakeReply::json(200, "{}"));
  // Covers CR, LF, NUL, DEL and characters from the range U+0080 to U+009F, which UTF-8 writes as
  // C2 80 to C2 9F. The NUL case passes its length of 5, because the constructor would otherwise
  // stop at the zero byte.
  for (std::string key :
       {std::string("sk-a\r\nX-Evil: 1"), std::string("sk-a\nb"), std::string("sk-a\rb"),
        std::string("sk-\0b", 5), std::string("sk\x7f"), std::string("sk-\u0085b"),
        std::string("sk-\u009fb"), std::string("sk-\u0080")}) {
    auto r = fetch_key_info(new_openrouter_client(key, config_for(fake)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OpenRouterError::Kind::Network);
    // A tab is allowed, and so is a C2 byte whose next byte lies outside the control range, so the
    // check must look at both bytes together.
    EXPECT_TRUE(is_header_safe("sk-a\tb"));
    EXPECT_TRUE(is_header_safe("sk-\u00a0\u00c2ключ"));  // C2 A0 and C3 82 are no controls
    EXPECT_FALSE(is_header_safe(key));
  }
  // Zero requests show that the keys were refused locally and not by the server.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(SendRequest, ErrorTextsNeverHoldTheKey) {
  const std::string key(kKey);
  // Any ten characters of its start would give the key away.
  const std::string start = key.substr(0, 10);
  // The key comes back through error.message, through a raw body twice, and through a body that is
  // not JSON. In the last reply 290 filler characters leave room for exactly ten characters of the
  // key before the cut at 300, so hiding the key only after cutting would miss them.
  const FakeReply replies[] = {
      FakeReply::json(500, R"({"error":{"message":"bad key )" + key + R"("}})"),
      FakeReply::text(400, "text/plain", "you sent " + key + " twice: " + key),
      FakeReply::json(200, "not json " + key),
      // The key straddles the cut of the 300-character excerpt.
      FakeReply::text(400, "text/plain", std::string(290, 'x') + key),
  };
  for (const auto& reply : replies) {
    FakeOpenRouter fake;
    fake.on("/api/v1/key", reply);
    auto r = fetch_key_info(new_openrouter_client(key, config_for(fake, 400ms)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display_text().find(start), std::string::npos) << r.error().display_text();
  }
  // A transport error that names the address: here the key is the host's
  // name, which resolves to this machine and finds nothing listening.
  OpenRouterConfig echoed;
  echoed.base = "https://" + key + ".localhost:" + std::to_string(testing::closed_port());
  auto r_echo = fetch_key_info(new_openrouter_client(key, echoed));
  ASSERT_FALSE(r_echo);
  EXPECT_EQ(r_echo.error().kind(), OpenRouterError::Kind::Network);
  EXPECT_EQ(r_echo.error().display_text().find(start), std::string::npos)
      << r_echo.error().display_text();
  // A label that echoes the key does not carry it into the reply either.
  FakeOpenRouter fake;
  fake.on("/api/v1/key", FakeReply::json(200, R"({"data":{"label":")" + key + R"("}})"));
  auto r = fetch_key_info(new_openrouter_client(key, config_for(fake)));
  ASSERT_TRUE(r);
  EXPECT_EQ(serialize_key_info(*r).find(key), std::string::npos);
}

TEST(SendRequest, ReplacesInvalidUtf8) {
  FakeOpenRouter fake;
  // The literal is split because b and c are hex digits: written together, "\xffb" would be read
  // as one escape.
  fake.on("/api/v1/x", FakeReply::text(200, "text/plain",
                                       "a\xff"
                                       "b\xe2\x82"
                                       "c\xd0\xb6"));
  auto r = send_request(new_openrouter_client(std::string(kKey), config_for(fake)),
                        HttpRequest{HttpRequest::Method::Get, "/x", {}});
  ASSERT_TRUE(r) << r.error().display_text();
  EXPECT_EQ(r->status, 200);
  // The lone FF becomes one U+FFFD, and so does the unfinished pair E2 82, not one per byte. The
  // valid two-byte letter at the end is untouched.
  EXPECT_EQ(r->body,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xd0\xb6");
}

TEST(SendRequest, OneClientServesConcurrentRequests) {
  FakeOpenRouter fake;
  fake.on("/api/v1/key", FakeReply::json(200, R"({"data":{"usage":1}})"));
  // One const client is shared by all the threads without a lock, which is the use under test.
  const OpenRouterClient client = new_openrouter_client(std::string(kKey), config_for(fake));
  std::vector<std::thread> threads;
  // Atomic because the four threads add to it at the same time.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) ok += fetch_key_info(client).ok() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with five calls each make 20, and the server must have seen the same number, so
  // no call was lost or repeated.
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(fake.request_count(), 20u);
}

}  // namespace
}  // namespace dazo
