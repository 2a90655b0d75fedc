#include "platform/webkit/media_server.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <map>
#include <utility>

#include "base/unique_fd.h"
#include "core/text.h"
#include "platform/webkit/glib_handles.h"

namespace dazo {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

bool under(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// A position too large for 64 bits is past the end of any file, not junk.
std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

}  // namespace

void MediaScope::allow(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.push_back(dir);
}

bool MediaScope::contains(const std::filesystem::path& real_path) const {
  std::vector<std::filesystem::path> dirs;
  {
    std::lock_guard lock(mutex_);
    dirs = dirs_;
  }
  for (const auto& dir : dirs) {
    std::error_code ec;
    auto real_dir = std::filesystem::canonical(dir, ec);
    if (!ec && under(real_path, real_dir)) return true;
  }
  return false;
}

RangeRequest parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeRequest whole;
  if (!header) return whole;
  std::string_view h = trim(*header);
  constexpr std::string_view kUnit = "bytes=";
  if (h.size() < kUnit.size() || !iequals(h.substr(0, kUnit.size()), kUnit)) return whole;
  h = trim(h.substr(kUnit.size()));
  if (h.find(',') != std::string_view::npos) return whole;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  auto first_text = trim(h.substr(0, dash));
  auto last_text = trim(h.substr(dash + 1));

  RangeRequest r;
  r.kind = RangeRequest::Kind::Partial;
  if (first_text.empty()) {  // a suffix: the last n bytes
    auto n = digits(last_text);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {RangeRequest::Kind::Unsatisfiable, {}};
    r.range = {size - std::min(*n, size), size - 1};
    return r;
  }
  auto first = digits(first_text);
  if (!first) return whole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto given = digits(last_text);
    if (!given || *given < *first) return whole;
    last = std::min(last, *given);
  }
  if (*first >= size) return {RangeRequest::Kind::Unsatisfiable, {}};
  r.range = {*first, last};
  return r;
}

std::string_view media_content_type(const std::filesystem::path& path) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".wav", "audio/wav"},   {".mp3", "audio/mpeg"},       {".m4a", "audio/mp4"},
      {".mp4", "audio/mp4"},   {".aac", "audio/aac"},        {".aiff", "audio/aiff"},
      {".aif", "audio/aiff"},  {".flac", "audio/flac"},      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},  {".mkv", "audio/x-matroska"}, {".webm", "audio/webm"},
      {".caf", "audio/x-caf"},
  };
  std::string ext = path.extension().string();
  for (const auto& t : kTypes) {
    if (iequals(ext, t.extension)) return t.type;
  }
  return "application/octet-stream";
}

namespace {

void destroy_source(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}
// Attached to the server's context; going, it is taken off it.
using SourcePtr = CHandle<GSource, destroy_source>;

// One accepted connection, as far as the bound and the head timeout need it.
struct Connection {
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (socket) g_socket_close(socket.get(), nullptr);
  }

  // The peer's reads end: the HTTP layer sees the end of the stream and
  // lets the connection go, which frees it here.
  void drop() {
    timer.reset();
    if (dropped) return;
    dropped = true;
    g_socket_shutdown(socket.get(), TRUE, TRUE, nullptr);
  }

  GObjectPtr<GSocket> socket;         // a reference of our own, to drop it by
  GObjectPtr<GSocketAddress> remote;  // what the HTTP layer's messages name it by
  bool waiting = true;                // for a request head
  std::uint64_t waiting_since = 0;    // order of waiting: who is pushed out first
  bool dropped = false;               // its socket still open until the HTTP layer lets go
  SourcePtr timer;                    // the head timeout while waiting
};

}  // namespace

// Everything below `port` belongs to the server's thread.
struct MediaServer::State {
  std::shared_ptr<MediaScope> scope;
  MediaServerLimits limits;
  std::string token;
  std::string host;  // what the Host header must say
  int port = 0;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;

  SoupServer* soup = nullptr;
  GSocket* listener = nullptr;
  SourcePtr accepting;  // watches the listener; none while paused
  SourcePtr retry;      // a failed accept, tried again soon
  bool stopping = false;
  // By the stream handed to the HTTP layer, which holds it while it serves.
  std::map<GIOStream*, std::unique_ptr<Connection>> connections;
  std::uint64_t waits = 0;

  std::size_t live() const {
    std::size_t n = 0;
    for (const auto& [stream, c] : connections) n += c->dropped ? 0 : 1;
    return n;
  }
  Connection* of_message(SoupServerMessage* msg) const {
    GSocket* socket = soup_server_message_get_socket(msg);
    GSocketAddress* remote = soup_server_message_get_remote_address(msg);
    for (const auto& [stream, c] : connections) {
      if ((socket != nullptr && c->socket.get() == socket) ||
          (remote != nullptr && c->remote.get() == remote))
        return c.get();
    }
    return nullptr;
  }
  void accept_pending();
  void admit(GObjectPtr<GSocket> socket);
  void start_waiting(Connection& c);
  bool push_out_longest_waiting();
  void pause();
  void resume();
  void retry_soon();
};

namespace {

constexpr std::chrono::milliseconds kAcceptRetry{100};
// Connections finish their handshake here while the server cycles through a
// flood, so that the page's own connection is not dropped with a full queue.
constexpr int kListenBacklog = 1024;

gboolean on_listener_ready(GSocket*, GIOCondition, gpointer data) {
  static_cast<MediaServer::State*>(data)->accept_pending();
  return G_SOURCE_CONTINUE;  // a pause has destroyed the source already
}

void on_stream_gone(gpointer data, GObject* stream) {
  auto* state = static_cast<MediaServer::State*>(data);
  state->connections.erase(reinterpret_cast<GIOStream*>(stream));
  state->resume();
}

void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
  auto* state = static_cast<MediaServer::State*>(data);
  if (Connection* c = state->of_message(msg)) state->start_waiting(*c);
}

// No request to this server carries a body, and the HTTP layer would read
// one whole into memory before any handler saw it: a local process could
// fill the memory with one. The connection goes before the body is read.
void on_request_head(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  const SoupEncoding encoding = soup_message_headers_get_encoding(request);
  if (encoding == SOUP_ENCODING_NONE || (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
                                         soup_message_headers_get_content_length(request) == 0)) {
    return;
  }
  auto* state = static_cast<MediaServer::State*>(data);
  if (Connection* c = state->of_message(msg)) c->drop();
}

void on_request_read(SoupServer*, SoupServerMessage* msg, gpointer data) {
  auto* state = static_cast<MediaServer::State*>(data);
  if (Connection* c = state->of_message(msg)) {
    c->waiting = false;
    c->timer.reset();
  }
}

}  // namespace

void MediaServer::State::accept_pending() {
  for (;;) {
    // Pushed-out connections keep their sockets until the HTTP layer lets
    // them go: with as many of those as live ones, wait for them.
    if (connections.size() >= 2 * limits.max_connections) return pause();
    GError* raw = nullptr;
    GObjectPtr<GSocket> socket(g_socket_accept(listener, nullptr, &raw));
    GErrorPtr error(raw);
    if (!socket) {
      if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return;
      // Out of file descriptors, say: the listener stays readable, so
      // watching it now would spin; it is watched again shortly.
      pause();
      return retry_soon();
    }
    if (live() >= limits.max_connections && !push_out_longest_waiting()) {
      // Every connection is busy answering: the newcomer has to go.
      g_socket_close(socket.get(), nullptr);
      continue;
    }
    admit(std::move(socket));
  }
}

void MediaServer::State::admit(GObjectPtr<GSocket> socket) {
  GObjectPtr<GSocketAddress> local(g_socket_get_local_address(socket.get(), nullptr));
  GObjectPtr<GSocketAddress> remote(g_socket_get_remote_address(socket.get(), nullptr));
  if (!local || !remote) {  // the peer is gone already
    g_socket_close(socket.get(), nullptr);
    return;
  }
  GObjectPtr<GIOStream> stream(
      G_IO_STREAM(g_socket_connection_factory_create_connection(socket.get())));
  auto connection = std::make_unique<Connection>();
  connection->socket = std::move(socket);
  connection->remote.reset(G_SOCKET_ADDRESS(g_object_ref(remote.get())));
  start_waiting(*connection);
  Connection& admitted = *connection;
  connections[stream.get()] = std::move(connection);
  g_object_weak_ref(G_OBJECT(stream.get()), on_stream_gone, this);
  // Refused or not, the HTTP layer holds the stream as long as it serves it,
  // and its end frees the connection here. Handed over this way, a
  // connection serves one request: the player opens one per range.
  if (!soup_server_accept_iostream(soup, stream.get(), local.get(), remote.get(), nullptr)) {
    admitted.drop();
  }
}

void MediaServer::State::start_waiting(Connection& c) {
  c.waiting = true;
  c.waiting_since = ++waits;
  c.timer.reset();
  if (c.dropped) return;
  c.timer.reset(g_timeout_source_new(static_cast<guint>(limits.head_timeout.count())));
  g_source_set_callback(
      c.timer.get(),
      [](gpointer data) -> gboolean {
        static_cast<Connection*>(data)->drop();
        return G_SOURCE_REMOVE;
      },
      &c, nullptr);
  g_source_attach(c.timer.get(), context);
}

bool MediaServer::State::push_out_longest_waiting() {
  Connection* longest = nullptr;
  for (const auto& [stream, c] : connections) {
    if (c->dropped || !c->waiting) continue;
    if (longest == nullptr || c->waiting_since < longest->waiting_since) longest = c.get();
  }
  if (longest == nullptr) return false;
  longest->drop();
  return true;
}

void MediaServer::State::pause() { accepting.reset(); }

void MediaServer::State::resume() {
  if (stopping || accepting || retry) return;
  accepting.reset(g_socket_create_source(listener, G_IO_IN, nullptr));
  g_source_set_callback(accepting.get(), G_SOURCE_FUNC(on_listener_ready), this, nullptr);
  g_source_attach(accepting.get(), context);
}

void MediaServer::State::retry_soon() {
  if (retry) return;
  retry.reset(g_timeout_source_new(static_cast<guint>(kAcceptRetry.count())));
  g_source_set_callback(
      retry.get(),
      [](gpointer data) -> gboolean {
        auto* state = static_cast<MediaServer::State*>(data);
        state->retry.reset();
        state->resume();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(retry.get(), context);
}

namespace {

// One response body being written, a chunk at a time as the last one leaves.
struct Transfer {
  UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
};

void write_next(SoupServerMessage* msg, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (t->remaining == 0) {
    soup_message_body_complete(body);
    return;
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(t->remaining, kChunk));
  auto* buffer = static_cast<char*>(g_malloc(want));
  ssize_t got = ::pread(t->fd.get(), buffer, want, static_cast<off_t>(t->offset));
  if (got <= 0) {
    // The file shrank under us: the client sees a short body, never a hang.
    g_free(buffer);
    t->remaining = 0;
    soup_message_body_complete(body);
    return;
  }
  soup_message_body_append_take(body, reinterpret_cast<guchar*>(buffer), static_cast<gsize>(got));
  t->offset += static_cast<std::uint64_t>(got);
  t->remaining -= static_cast<std::uint64_t>(got);
}

void refuse(SoupServerMessage* msg, guint status) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "", 0);
}

void handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* state = static_cast<MediaServer::State*>(data);
  std::string_view method = soup_server_message_get_method(msg);
  bool head = method == "HEAD";
  if (!head && method != "GET") return refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);

  // A page of another site that a rebound name points here says its own
  // name; two Host headers, or an absolute request naming another server,
  // are no better.
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  const char* host = soup_message_headers_get_list(request, "Host");
  GUri* uri = soup_server_message_get_uri(msg);
  const char* uri_host = g_uri_get_host(uri);
  if (host == nullptr || host != state->host || uri_host == nullptr ||
      std::string_view(uri_host) != "127.0.0.1" || g_uri_get_port(uri) != state->port) {
    return refuse(msg, SOUP_STATUS_FORBIDDEN);
  }

  std::string_view path = g_uri_get_path(uri);
  std::string prefix = "/" + state->token + "/";
  if (!path.starts_with(prefix)) return refuse(msg, SOUP_STATUS_NOT_FOUND);
  std::string file = percent_decode(path.substr(prefix.size()));
  if (file.empty() || file.front() != '/' || file.find('\0') != std::string::npos)
    return refuse(msg, SOUP_STATUS_NOT_FOUND);

  std::error_code ec;
  auto real = std::filesystem::canonical(file, ec);
  if (ec) return refuse(msg, SOUP_STATUS_NOT_FOUND);
  if (!state->scope->contains(real)) return refuse(msg, SOUP_STATUS_FORBIDDEN);
  // Non-blocking, so that a FIFO cannot stall the server; the type is
  // checked on what was opened, not on the name.
  UniqueFd fd(::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return refuse(msg, SOUP_STATUS_FORBIDDEN);
  // A folder on the way may have become a link since it was resolved: what
  // was opened must still lie inside.
  auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
  if (ec || !state->scope->contains(opened)) return refuse(msg, SOUP_STATUS_FORBIDDEN);
  auto size = static_cast<std::uint64_t>(st.st_size);

  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(response, "Accept-Ranges", "bytes");
  soup_message_headers_replace(response, "Cache-Control", "no-store");
  // Several Range headers come joined by ", " and so count as several
  // ranges: the whole file.
  const char* range_header = soup_message_headers_get_list(request, "Range");
  auto range = parse_range(
      range_header ? std::optional<std::string_view>(range_header) : std::nullopt, size);
  if (range.kind == RangeRequest::Kind::Unsatisfiable) {
    soup_message_headers_replace(response, "Content-Range",
                                 ("bytes */" + std::to_string(size)).c_str());
    return refuse(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
  }

  auto transfer = std::make_unique<Transfer>();
  transfer->fd = std::move(fd);
  if (range.kind == RangeRequest::Kind::Partial) {
    soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
    soup_message_headers_replace(response, "Content-Range",
                                 ("bytes " + std::to_string(range.range.first) + "-" +
                                  std::to_string(range.range.last) + "/" + std::to_string(size))
                                     .c_str());
    transfer->offset = range.range.first;
    transfer->remaining = range.range.last - range.range.first + 1;
  } else {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    transfer->remaining = size;
  }
  soup_message_headers_replace(response, "Content-Type",
                               std::string(media_content_type(real)).c_str());
  soup_message_headers_set_content_length(response, static_cast<goffset>(transfer->remaining));
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  soup_message_body_set_accumulate(body, FALSE);
  if (head) {
    soup_message_body_complete(body);
    return;
  }
  Transfer* t = transfer.release();
  g_signal_connect_data(
      msg, "wrote-chunk", G_CALLBACK(write_next), t,
      [](gpointer d, GClosure*) { delete static_cast<Transfer*>(d); }, GConnectFlags(0));
  write_next(msg, t);
}

}  // namespace

namespace {

// 127.0.0.1 and a port of the system's choice, not blocking: the server
// accepts by itself, so that it can bound and outlast what connects.
Result<GObjectPtr<GSocket>, std::string> listen_on_loopback() {
  GError* raw = nullptr;
  GObjectPtr<GSocket> socket(
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &raw));
  if (socket) {
    g_socket_set_blocking(socket.get(), FALSE);
    g_socket_set_listen_backlog(socket.get(), kListenBacklog);
    GObjectPtr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    GObjectPtr<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), 0));
    if (g_socket_bind(socket.get(), address.get(), FALSE, &raw) &&
        g_socket_listen(socket.get(), &raw)) {
      return socket;
    }
  }
  GErrorPtr error(raw);
  return err(std::string("media server: ") + (error ? error->message : "no socket"));
}

std::uint16_t local_port(GSocket* socket) {
  GObjectPtr<GSocketAddress> address(g_socket_get_local_address(socket, nullptr));
  if (!address || !G_IS_INET_SOCKET_ADDRESS(address.get())) return 0;
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address.get()));
}

}  // namespace

Result<std::unique_ptr<MediaServer>, std::string> MediaServer::start(
    std::shared_ptr<MediaScope> scope, MediaServerLimits limits) {
  std::unique_ptr<MediaServer> server(new MediaServer());
  server->token_ = random_token();
  server->state_ = std::make_unique<State>();
  State* state = server->state_.get();
  state->scope = std::move(scope);
  state->limits = limits;
  state->limits.max_connections = std::max<std::size_t>(state->limits.max_connections, 1);
  state->token = server->token_;

  std::promise<Result<std::uint16_t, std::string>> listening;
  auto ready = listening.get_future();
  server->thread_ = std::thread([state, &listening] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    auto listener = listen_on_loopback();
    std::uint16_t port = listener ? local_port(listener->get()) : 0;
    if (!listener || port == 0) {
      listening.set_value(
          err(listener ? std::string("media server: no port") : std::move(listener).error()));
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
      return;
    }
    GObjectPtr<SoupServer> soup(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr)));
    soup_server_add_early_handler(soup.get(), nullptr, on_request_head, state, nullptr);
    soup_server_add_handler(soup.get(), nullptr, handle, state, nullptr);
    g_signal_connect(soup.get(), "request-started", G_CALLBACK(on_request_started), state);
    g_signal_connect(soup.get(), "request-read", G_CALLBACK(on_request_read), state);
    state->soup = soup.get();
    state->listener = listener->get();
    state->host = "127.0.0.1:" + std::to_string(port);
    state->port = port;
    state->context = context;
    state->loop = g_main_loop_new(context, FALSE);
    state->resume();
    listening.set_value(port);
    g_main_loop_run(state->loop);

    state->stopping = true;
    state->pause();
    state->retry.reset();
    soup.reset();  // lets every connection go
    // Any stream still held elsewhere must not reach this state once it is gone.
    for (auto& [stream, connection] : state->connections)
      g_object_weak_unref(G_OBJECT(stream), on_stream_gone, state);
    state->connections.clear();
    g_socket_close(listener->get(), nullptr);
    listener->reset();
    g_main_loop_unref(state->loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  auto port = ready.get();
  if (!port) {
    server->thread_.join();
    return err(std::move(port).error());
  }
  server->port_ = *port;
  return server;
}

MediaServer::~MediaServer() {
  if (state_ && state_->loop != nullptr) {
    g_main_context_invoke(
        state_->context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        state_->loop);
  }
  if (thread_.joinable()) thread_.join();
}

std::string MediaServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string MediaServer::file_url(std::string_view path) const {
  return origin() + "/" + token_ + "/" + percent_encode(path);
}

}  // namespace dazo
