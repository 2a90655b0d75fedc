/*
 * Runs one HTTP request through libcurl and returns its status and body, or feeds the body to a
 * ResponseSink as it arrives. perform_transfer checks the key and the base address, borrows a
 * handle pair from HttpClient and drives it in a loop, while on_header and on_write fill a
 * Transfer on its stack. A stop request from another thread marks that Transfer and wakes the
 * loop. The pair goes back to the client only after a transfer that ended well; on every other way
 * out it is destroyed.
 */
#include "app/openrouter/http_transfer.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/c_handle.h"

namespace dazo {

namespace {

// No answer of the API comes near this; a server that sends more is not the
// service, and holding it all would only exhaust memory before the timeout.
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
constexpr std::string_view kTooLargeMessage = "ответ больше 64 МиБ, такой ответ не принимается";

// Must run before any other libcurl call, hence its place at the top of HttpClient's constructor.
// The once flag makes clients built at the same time on several threads wait for the one
// initialization.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

using EasyPtr = CHandle<CURL, curl_easy_cleanup>;
using MultiPtr = CHandle<CURLM, curl_multi_cleanup>;
using SharePtr = CHandle<CURLSH, curl_share_cleanup>;
using SlistPtr = CHandle<curl_slist, curl_slist_free_all>;
using UrlPtr = CHandle<CURLU, curl_url_cleanup>;
using CurlString = CHandle<char, curl_free>;

// One easy handle in its own multi handle: the multi lets a stop request wake
// the wait at once (curl_multi_wakeup) instead of at the next progress tick,
// and keeps the finished transfer's connection for the next request.
struct Handles {
  EasyPtr easy;
  MultiPtr multi;
};

// Folds ASCII letters only and ignores the locale, which is what header names need: "Content-Type"
// equals "content-type".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view strip_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct BaseCheck {
  std::string_view refusal;  // empty: the base may be used
  bool loopback = false;
};

BaseCheck check_base(const std::string& base) {
  UrlPtr url(curl_url());
  if (!url) std::abort();
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return {"неверный адрес OpenRouter"};
  }
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) {
    return {"неверный адрес OpenRouter"};
  }
  CurlString scheme(raw);
  raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) {
    return {"неверный адрес OpenRouter"};
  }
  CurlString host(raw);
  std::string_view s(scheme.get());
  std::string_view h(host.get());
  const bool loopback = h == "127.0.0.1" || h == "localhost" || h == "[::1]";
  if (s != "https" && s != "http") return {"адрес OpenRouter должен начинаться с https://"};
  // Plain HTTP would carry the key in the clear: only the loopback may take it.
  if (s == "http" && !loopback) {
    return {"адрес OpenRouter без https допустим только на этом компьютере"};
  }
  return {{}, loopback};
}

// The state of one transfer, shared with libcurl's callbacks through a plain pointer. The
// callbacks run inside curl_multi_perform on the calling thread; only `gate`, `cancelled` and
// `cancel_seen` are touched by the thread that requests the stop.
struct Transfer {
  ResponseSink* sink = nullptr;
  std::uint16_t status = 0;
  std::optional<std::string> content_type;
  bool head_done = false;
  bool streamed = false;
  bool stopped_by_sink = false;
  bool too_large = false;
  std::string body;

  std::mutex gate;
  bool cancelled = false;  // guarded by gate
  // Lets the loop notice a stop without taking `gate`. `cancelled` carries the stricter promise:
  // it cannot change while a piece is in the sink's hands.
  std::atomic<bool> cancel_seen{false};

  // Fixes the reading mode for the whole body, so it must run once, with the final status and
  // content type known. Its callers test `head_done` first: the blank line after the headers, the
  // first body bytes, or the end of a transfer that had neither.
  void finish_head() {
    head_done = true;
    streamed = sink != nullptr && sink->stream_body(status, content_type);
  }
};

// Called by libcurl for each header line, status lines and the closing blank line included. It
// returns the full length every time, since a smaller count would make libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t->head_done) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx head ends here and the final one follows.
    t->content_type.reset();
    t->status = 0;
    std::size_t at = line.find(' ');
    unsigned code = 0;
    int digits = 0;
    if (at != std::string_view::npos) {
      // Reads at most three digits after the first space: "HTTP/1.1 200 OK" and "HTTP/2 200" both
      // give 200. Without a digit there the status stays 0.
      for (std::size_t i = at + 1; i < line.size() && digits < 3; ++i, ++digits) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      }
    }
    t->status = static_cast<std::uint16_t>(code);
  } else if (line.empty()) {
    // After a 103 the head stays open and the next status line starts afresh. Redirects are not
    // followed, so the first head of 200 or above is the final one.
    if (t->status >= 200) t->finish_head();
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    // The first Content-Type wins, as with a header map's plain lookup.
    if (!t->content_type && iequals(line.substr(0, colon), "content-type")) {
      t->content_type = std::string(strip_ows(line.substr(colon + 1)));
    }
  }
  return len;
}

// Returning 0 for a non-empty piece makes libcurl end the transfer with a write error. The flags
// set just before tell perform_transfer the real cause.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (!t->head_done) t->finish_head();
  if (t->streamed) {
    // Held during the sink's call: a stop request arriving meanwhile waits for the sink to return,
    // and one that came first keeps the piece from it. The sink must therefore not request the
    // stop itself, as that would wait for this very lock.
    std::lock_guard lock(t->gate);
    if (t->cancelled) return 0;
    if (!t->sink->on_body_piece(std::string_view(data, len))) {
      t->stopped_by_sink = true;
      return 0;
    }
    return len;
  }
  // Checked before appending, so the body cannot grow past the limit: exactly 67,108,864 bytes are
  // accepted, one more is refused. Streamed bodies are not collected and do not count.
  if (t->body.size() + len > kMaxBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

}  // namespace

// Keeps idle handle pairs for reuse and the share that all of them use. A pair leaves the list
// while in use, so parallel transfers each have their own, and there are no more pairs than
// transfers that ran at once.
class HttpClient {
 public:
  HttpClient(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds request_timeout)
      : connect_timeout_(connect_timeout), request_timeout_(request_timeout) {
    global_init();
    share_.reset(curl_share_init());
    if (!share_) std::abort();
    // Connections themselves are not shared across threads (libcurl does not
    // support that safely); name lookups and TLS sessions are.
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &HttpClient::lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  // The share keeps `this` for its lock callbacks, so the object must stay at its address.
  // Deleting the copies leaves no implicit moves either.
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  ~HttpClient() {
    // Easy handles that use the share must go before it.
    idle_.clear();
  }

  // Takes the pair returned last, whose connection is the likeliest to be still open. A new pair
  // is made outside the lock, so other threads need not wait for it.
  std::unique_ptr<Handles> take() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handles>();
    h->easy.reset(curl_easy_init());
    h->multi.reset(curl_multi_init());
    if (!h->easy || !h->multi) std::abort();
    return h;
  }

  // The easy handle must be out of its multi by now, because the next user adds it again.
  void give_back(std::unique_ptr<Handles> h) {
    std::lock_guard lock(idle_mutex_);
    idle_.push_back(std::move(h));
  }

  CURLSH* share() const { return share_.get(); }
  std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }
  std::chrono::milliseconds request_timeout() const { return request_timeout_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClient*>(self)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds request_timeout_;
  // One mutex for each kind of shared data, indexed by curl_lock_data: a name lookup does not hold
  // up a thread reading TLS sessions. Read access locks exclusively too.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  SharePtr share_;
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<Handles>> idle_;  // destroyed before share_
};

// Tabs and other non-ASCII text pass. The byte pair C2 85 is refused, while C2 A0, just past the
// C1 range, is accepted.
bool is_header_safe(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto b = static_cast<unsigned char>(key[i]);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(key[i + 1]) >= 0x80) {
      return false;
    }
  }
  return true;
}

std::string without_key(std::string text, std::string_view key) {
  // Very short keys are not real keys; masking them would garble the text.
  if (key.size() < 8) return text;
  // The search goes on behind the mask, so inserted text is not matched again and the loop ends
  // even for a key made of asterisks. With key "abcdefgh", "Bearer abcdefgh!" matches at 7,
  // becomes "Bearer ***!" and is searched on from 10.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

// Builds the error anew through the factory of its kind, so that kind and HTTP status survive and
// only the message changes.
OpenRouterError without_key(OpenRouterError error, std::string_view key) {
  switch (error.kind()) {
    case OpenRouterError::Kind::Http:
      return OpenRouterError::http(error.status(), without_key(error.message(), key));
    case OpenRouterError::Kind::Network:
      return OpenRouterError::network(without_key(error.message(), key));
    case OpenRouterError::Kind::Incomplete:
      return OpenRouterError::incomplete(without_key(error.message(), key));
    default:
      return error;
  }
}

std::string resolve_base(std::string_view configured) {
  std::string base(configured);
  if (base.empty()) {
    const char* env = std::getenv(OpenRouterConfig::kBaseEnvironmentVariable);
    base = env != nullptr && *env != '\0' ? env : std::string(OpenRouterConfig::kDefaultBase);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

OpenRouterClient new_openrouter_client(std::string key, OpenRouterConfig config) {
  return OpenRouterClient{
      resolve_base(config.base), std::move(key),
      std::make_shared<HttpClient>(config.connect_timeout, config.request_timeout)};
}

// An HTTP error status is no failure here: a 404 comes back as an outcome, and the caller judges
// it. Errors stand for a refused key or address, a cancelled or broken transfer and an oversized
// body. The first three checks come before any handle is taken, so nothing is sent when they
// refuse.
Result<TransferOutcome, OpenRouterError> perform_transfer(const OpenRouterClient& client,
                                                          const HttpRequest& request,
                                                          std::stop_token stop,
                                                          ResponseSink* sink) {
  // The key goes into a header line: CR or LF would let it add headers of its own.
  if (!is_header_safe(client.key)) {
    return err(OpenRouterError::network("ключ содержит управляющий символ"));
  }
  const BaseCheck base = check_base(client.base);
  if (!base.refusal.empty()) return err(OpenRouterError::network(std::string(base.refusal)));
  if (stop.stop_requested()) return err(OpenRouterError::network("запрос отменён"));

  // A reference of its own, declared before `handles`: the share inside must outlive the easy
  // handle that uses it.
  std::shared_ptr<HttpClient> http = client.http;
  std::unique_ptr<Handles> handles = http->take();
  CURL* easy = handles->easy.get();
  CURLM* multi = handles->multi.get();
  // A reused handle still holds pointers to the previous call's Transfer, header list and error
  // buffer, which are gone. The reset drops these options; the open connections belong to the
  // multi handle and stay.
  curl_easy_reset(easy);

  curl_slist* raw_headers = nullptr;
  auto append = [&raw_headers](const std::string& line) {
    curl_slist* next = curl_slist_append(raw_headers, line.c_str());
    if (next == nullptr) std::abort();
    raw_headers = next;
  };
  append("Authorization: Bearer " + client.key);
  append("X-Title: Zandrik Dazo");
  if (request.method == HttpRequest::Method::Post) append("Content-Type: application/json");
  // libcurl waits up to a second for "100 Continue" before a large body.
  append("Expect:");
  // libcurl keeps a pointer to the list without copying it, so this owner must live until the easy
  // handle has left the multi.
  SlistPtr headers(raw_headers);

  Transfer t;
  t.sink = sink;
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string url = client.base + request.path;

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A proxy from the environment must not take requests meant for this machine.
  if (base.loopback) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_SHARE, http->share());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(http->connect_timeout().count()));
  // Limits the whole transfer, not the silence between pieces: a stream still delivering text is
  // cut off when this time is up.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(http->request_timeout().count()));
  // Keeps a proxy's reply to CONNECT away from on_header, where its "200" and blank line would
  // pass for the final head and the real one would be ignored.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  if (request.method == HttpRequest::Method::Post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The explicit size lets the body hold zero bytes. The body is not copied either, so `request`
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.json_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.json_body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) std::abort();
  // Takes the easy handle out of the multi on every early return. Being declared last, it runs
  // while the Transfer, the headers and the error buffer still exist, and before `handles`
  // destroys the pair.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() {
      if (easy != nullptr) curl_multi_remove_handle(multi, easy);
    }
  } detach{multi, easy};

  auto network = [&](std::string text) {
    return err(without_key(OpenRouterError::network(std::move(text)), client.key));
  };

  CURLcode code = CURLE_OK;
  {
    // With a stop requested already, the callback runs right here on this thread. The enclosing
    // block matters: leaving it destroys `on_stop`, which waits for a running callback, so
    // afterwards nobody else touches `t` or wakes a multi that has been given back.
    std::stop_callback on_stop(stop, [&t, multi] {
      {
        // Waits for a piece being handled right now: after request_stop()
        // returns, the sink is not called again.
        std::lock_guard lock(t.gate);
        t.cancelled = true;
      }
      // Stored before the wake-up, so the woken loop is sure to see it. A wake-up sent while
      // nobody is polling makes the next poll return at once, so a stop falling between the check
      // and the poll is not lost.
      t.cancel_seen.store(true);
      curl_multi_wakeup(multi);
    });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return network(curl_multi_strerror(mc));
      if (t.cancel_seen.load()) return network("запрос отменён");
      if (running == 0) break;
      // The 1000 ms are only an upper bound: socket activity, libcurl's own timers or a wake-up
      // end the wait sooner.
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return network(curl_multi_strerror(mc));
      if (t.cancel_seen.load()) return network("запрос отменён");
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }

  // Comes before the look at `code`, as does the size check: in both cases libcurl reports a mere
  // write error, which would hide the real reason.
  if (t.stopped_by_sink) {
    TransferOutcome out;
    out.status = t.status;
    out.streamed = true;
    out.stopped_by_sink = true;
    return out;
  }
  // The connection was fine: it is the answer that was refused.
  if (t.too_large) {
    return err(
        without_key(OpenRouterError::http(t.status, std::string(kTooLargeMessage)), client.key));
  }
  // libcurl's buffer usually names the host or the detail; the general text for the code steps in
  // when it was left empty.
  if (code != CURLE_OK) {
    return network(error_text[0] != '\0' ? std::string(error_text)
                                         : std::string(curl_easy_strerror(code)));
  }
  // Neither a final blank line nor any body was seen. The status then comes from libcurl, and the
  // sink still gets to choose the mode, so `streamed` is settled before it is copied out.
  if (!t.head_done) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t.status = static_cast<std::uint16_t>(status);
    t.finish_head();
  }
  TransferOutcome out;
  out.status = t.status;
  out.streamed = t.streamed;
  out.body = std::move(t.body);
  // Only a transfer that ended cleanly leaves a connection worth keeping.
  curl_multi_remove_handle(multi, easy);
  // Must be cleared before the pair is given back: from then on another thread may be using it,
  // and the destructor would pull the easy handle out of that transfer.
  detach.easy = nullptr;
  http->give_back(std::move(handles));
  return out;
}

}  // namespace dazo
