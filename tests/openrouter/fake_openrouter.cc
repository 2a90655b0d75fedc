/*
 * Plays scripted HTTP answers from a background thread and opens helper sockets that refuse or
 * ignore clients. Each request passes through one handler, which records it and picks its script
 * under the lock, then runs rules, delays and body writes without the lock so that requests do not
 * hold each other up. One mutex guards the recordings, scripts, counters and flags, and one
 * condition variable wakes both waiting tests and waiting handlers. Shutdown has to raise the stop
 * flag before it joins the server thread, because a handler may be asleep in a stall, a gate or a
 * pause.
 */
#include "tests/openrouter/fake_openrouter.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace dazo::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, and a plain char above 0x7F may be negative,
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// The pointer leads into `headers`, so it is good only while this record lives. requests() returns
// copies: keep that vector in a variable while using the pointer.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
  return n;
}

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::text(int status, std::string content_type, std::string body) {
  FakeReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::event_stream(std::vector<std::string> chunks, std::chrono::milliseconds gap) {
  FakeReply r;
  r.content_type = "text/event-stream";
  r.send = Send::Chunks;
  r.chunks = std::move(chunks);
  r.gap = gap;
  return r;
}

FakeReply FakeReply::cut(std::string body, std::size_t cut_at) {
  FakeReply r;
  r.send = Send::Cut;
  r.body = std::move(body);
  r.cut_at = cut_at;
  return r;
}

FakeReply FakeReply::stall() {
  FakeReply r;
  r.send = Send::Stall;
  return r;
}

// Counts bytes, so it can cut a multi-byte character in two. "abc" at 1 gives "a" and "bc"; at 3
// it stays one piece, so no empty second piece arises.
std::vector<std::string> split_at(std::string_view text, std::size_t at) {
  if (at == 0 || at >= text.size()) return {std::string(text)};
  return {std::string(text.substr(0, at)), std::string(text.substr(at))};
}

class FakeOpenRouter::Impl {
 public:
  using Rule = FakeOpenRouter::Rule;
  httplib::Server server;

  mutable std::mutex mutex;
  // Shared by all events, so changes use notify_all and each waiter rechecks its own condition.
  mutable std::condition_variable changed;
  std::map<std::string, FakeReply> replies;
  std::map<std::string, Rule> rules;
  std::map<std::string, std::size_t> counts;  // requests per path
  std::vector<RecordedRequest> recorded;
  // The 404 for an unscripted path is not counted, nor is an answer abandoned during its delay.
  std::size_t answers_done = 0;
  std::size_t failed_writes = 0;
  // Stays true once set, as `dropped` does: later gates pass at once, and later stalls end at
  // once.
  bool gate_open = false;
  bool stopping = false;
  bool dropped = false;

  // Sleeps unless the server stops first; false when it stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, so true means stopping and is negated. Wake-ups for
    // other events do not shorten the pause.
    return !changed.wait_for(lock, d, [this] { return stopping; });
  }
  bool wait_gate() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return stopping || gate_open; });
    return !stopping;
  }
  void wait_stop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return stopping || dropped; });
  }
  void answer_done(bool write_failed = false) {
    std::lock_guard lock(mutex);
    ++answers_done;
    if (write_failed) ++failed_writes;
    changed.notify_all();
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    FakeReply reply;
    bool scripted = false;
    Rule rule;
    RecordedRequest seen;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex);
      RecordedRequest r{req.method, req.target, req.version, {}, req.body};
      for (const auto& [k, v] : req.headers) {
        // httplib adds these itself; they never came over the wire.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
          continue;
        r.headers.emplace_back(k, v);
      }
      // Counted under the same lock as the recording, so simultaneous requests on one path get
      // distinct numbers, the first being 1.
      n = ++counts[req.path];
      if (auto it = rules.find(req.path); it != rules.end()) {
        // Copied so that it can run after the lock is released, even if on() replaces it
        // meanwhile.
        rule = it->second;
        seen = r;
      } else if (auto fixed = replies.find(req.path); fixed != replies.end()) {
        reply = fixed->second;
        scripted = true;
      }
      // Recorded before any answer is made, so wait_for_requests() can return while the reply
      // still stalls.
      recorded.push_back(std::move(r));
      changed.notify_all();
    }
    if (rule) {
      // Runs unlocked: a rule that calls request_count() or on() would otherwise deadlock on this
      // non-recursive mutex.
      reply = rule(seen, n);
      scripted = true;
    }
    if (!scripted) {
      res.status = 404;
      res.set_content(R"({"error":{"message":"not scripted"}})", "application/json");
      return;
    }
    if (reply.delay.count() > 0 && !pause(reply.delay)) return;
    if (reply.send == FakeReply::Send::Stall) {
      wait_stop();
      answer_done();
      res.status = 500;
      return;
    }

    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // A copy, because the Chunks case moves `reply` away before it uses the type.
    const std::string type = reply.content_type;
    switch (reply.send) {
      case FakeReply::Send::Whole:
        res.body = reply.body;
        if (!type.empty()) res.set_header("Content-Type", type);
        // The count rises when the body is handed over; httplib writes the bytes after handle()
        // returns.
        answer_done();
        return;
      case FakeReply::Send::Cut: {
        // The provider runs after handle() has returned and `reply` is gone, so the shared pointer
        // keeps the body alive.
        auto body = std::make_shared<std::string>(reply.body);
        const std::size_t cut_at = reply.cut_at;
        res.set_content_provider(
            body->size(), type,
            [this, body, cut_at](std::size_t, std::size_t, httplib::DataSink& sink) {
              if (cut_at > 0) sink.write(body->data(), cut_at);
              answer_done();
              return false;  // drops the connection short of the length
            });
        return;
      }
      case FakeReply::Send::Chunks: {
        auto script = std::make_shared<FakeReply>(std::move(reply));
        res.set_chunked_content_provider(
            type, [this, script](std::size_t, httplib::DataSink& sink) {
              // A single provider call writes the whole script. Before a chunk the gap comes
              // first, then the gate; with gate_before_chunk 1, chunk 0 goes out and chunk 1 waits
              // for open_gate(). The default -1 matches no index.
              for (std::size_t i = 0; i < script->chunks.size(); ++i) {
                if (i > 0 && script->gap.count() > 0 && !pause(script->gap)) {
                  answer_done();
                  return false;
                }
                if (static_cast<std::ptrdiff_t>(i) == script->gate_before_chunk && !wait_gate()) {
                  answer_done();
                  return false;
                }
                const std::string& c = script->chunks[i];
                // Empty pieces are skipped because a zero-length chunk would end a chunked body
                // early.
                if (!c.empty() && !sink.write(c.data(), c.size())) {
                  answer_done(true);
                  return false;
                }
              }
              if (script->hang_after_chunks) {
                wait_stop();
                answer_done();
                return false;
              }
              // Writes the terminating chunk; without it the client sees an unfinished body.
              sink.done();
              answer_done();
              return true;
            });
        return;
      }
      case FakeReply::Send::Stall:
        return;
    }
  }
};

FakeOpenRouter::FakeOpenRouter() : impl_(std::make_unique<Impl>()) {
  // In seconds. An idle keep-alive connection occupies a worker thread until this runs out.
  impl_->server.set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  // Binding before the thread starts means port_ is final when the constructor returns.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  // A stop() before the accept loop runs is lost and the loop never ends.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeOpenRouter::~FakeOpenRouter() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a handler cannot test its condition, miss the notification and
    // then fall asleep.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  thread_.join();
}

std::string FakeOpenRouter::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1";
}

void FakeOpenRouter::on(std::string path, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  // handle() looks at rules first, so a leftover rule would hide the new reply.
  impl_->rules.erase(path);
  impl_->replies.insert_or_assign(std::move(path), std::move(reply));
}

void FakeOpenRouter::on(std::string path, Rule rule) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.erase(path);
  impl_->rules.insert_or_assign(std::move(path), std::move(rule));
}

std::vector<RecordedRequest> FakeOpenRouter::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t FakeOpenRouter::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

bool FakeOpenRouter::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

bool FakeOpenRouter::wait_for_answers_done(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->answers_done >= n; });
}

std::size_t FakeOpenRouter::failed_writes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failed_writes;
}

void FakeOpenRouter::drop_hanging() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->dropped = true;
  }
  impl_->changed.notify_all();
}

void FakeOpenRouter::open_gate() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->gate_open = true;
  }
  impl_->changed.notify_all();
}

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The caller owns the returned descriptor and must close it.
int listen_on_loopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(fd, backlog) != 0) {
    std::abort();
  }
  port = ntohs(addr.sin_port);
  return fd;
}

FullListener::FullListener() {
  listener_ = listen_on_loopback(0, port_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  // A backlog of 0 still queues one connection; a few more make sure it is full.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a blocking connect would hang here once the queue is full. The result
    // of connect is ignored, as a pending connection is expected.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) std::abort();
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Held open until destruction so that the queue stays full.
    queued_.push_back(fd);
  }
  // Gives the handshakes time to settle before a client under test connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

FullListener::~FullListener() {
  for (int fd : queued_) ::close(fd);
  ::close(listener_);
}

}  // namespace dazo::testing
