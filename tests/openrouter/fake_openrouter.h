// An OpenRouter stand-in for tests: an HTTP server on 127.0.0.1 (ephemeral
// port) that records every request and plays scripted answers, including
// delays, stalls, cut bodies and bodies written in pieces split anywhere.
// Point a client at it with `base_url()` (or DAZO_OPENROUTER_BASE_URL).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dazo::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  std::string request_line() const { return method + " " + target + " " + version; }
  // The first header of that name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct FakeReply {
  enum class Send {
    Whole,   // the body with its Content-Length
    Chunks,  // chunked transfer coding, each of `chunks` written on its own
    Cut,     // the Content-Length of `body`, but only `cut_at` bytes, then the connection drops
    Stall,   // no answer at all until the server stops or `drop_hanging()`
  };

  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  Send send = Send::Whole;
  std::string body;                    // Whole, Cut
  std::vector<std::string> chunks;     // Chunks
  std::chrono::milliseconds gap{0};    // Chunks: pause before every chunk but the first
  std::size_t cut_at = 0;              // Cut
  std::chrono::milliseconds delay{0};  // before the head
  // Chunks: before writing the chunk of this index, wait until `open_gate()`.
  std::ptrdiff_t gate_before_chunk = -1;
  // Chunks: after the last chunk keep the connection open, sending nothing,
  // until the server stops or `drop_hanging()`; then drop it without the final chunk.
  bool hang_after_chunks = false;

  static FakeReply json(int status, std::string body);
  static FakeReply text(int status, std::string content_type, std::string body);
  static FakeReply event_stream(std::vector<std::string> chunks,
                                std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  static FakeReply cut(std::string body, std::size_t cut_at);
  static FakeReply stall();
};

// `text` as two pieces split before byte `at` (one piece when `at` is 0 or past the end).
std::vector<std::string> split_at(std::string_view text, std::size_t at);

class FakeOpenRouter {
 public:
  FakeOpenRouter();
  ~FakeOpenRouter();  // releases stalls and stops the server
  FakeOpenRouter(const FakeOpenRouter&) = delete;
  FakeOpenRouter& operator=(const FakeOpenRouter&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/api/v1"
  std::string base_url() const;

  // Every later request whose path is `path` (e.g. "/api/v1/key") gets `reply`.
  // An unscripted path gets 404.
  void on(std::string path, FakeReply reply);
  // Every later request on `path` gets what `rule` makes of it; `n` counts
  // the requests on that path from 1. The rule runs on the server's threads,
  // several at once, without the server's lock. Replaces a fixed reply.
  using Rule = std::function<FakeReply(const RecordedRequest& request, std::size_t n)>;
  void on(std::string path, Rule rule);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests arrived; false on timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until `n` scripted answers have finished writing (or given up on a
  // dropped connection); false on timeout.
  bool wait_for_answers_done(std::size_t n, std::chrono::milliseconds timeout) const;
  // How many chunk writes failed because the client had gone.
  std::size_t failed_writes() const;

  void open_gate();
  // Ends every stall and hang now: stalled requests get a bare 500, hanging
  // streams are dropped without their final chunk.
  void drop_hanging();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int closed_port();

// A listening socket on 127.0.0.1 at a free port, which `port` receives.
int listen_on_loopback(int backlog, int& port);

// A listener on 127.0.0.1 whose accept queue is full and never drained: the
// kernel drops new handshakes, so a client waits out its connect timeout.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> queued_;
  int port_ = 0;
};

}  // namespace dazo::testing
