/*
 * Checks the local media server from the client's side, over real connections to 127.0.0.1. The
 * fixture lays out files, links and a FIFO in a temporary folder, allows the meetings folder in a
 * MediaScope and starts a server on that same scope, so a test can widen it while the server runs.
 * Ordinary requests go through libcurl in fetch; tests of connection handling use plain sockets,
 * which can send half a request or none. Tests with their own limits call restart first, and must
 * read port and token after it, since it replaces the server.
 */
#include "platform/webkit/media_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "base/unique_fd.h"
#include "core/text.h"
#include "tests/support/temp_dir.h"

namespace dazo {
namespace {

namespace fs = std::filesystem;

struct Reply {
  // Stays 0 until a transfer ends without error; after a failure, body and headers may hold part
  // of an answer.
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
  // libcurl hands a body over in pieces, so they are appended. Returning any other count than the
  // one received would abort the transfer.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
  // One call brings one line. The status line and the closing blank line have no colon and are
  // skipped; trim takes off the space after the colon and the line end. A header sent twice keeps
  // its last value.
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // tolower is undefined for negative values, which a plain char can hold.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    (*static_cast<std::map<std::string, std::string>*>(out))[name] =
        std::string(trim(line.substr(colon + 1)));
  }
  return size * n;
}

struct Request {
  std::string target;  // path and query, or a whole URL sent as the request's target
  std::string method = "GET";
  std::vector<std::string> headers = {};
  long timeout_ms = 10000;  // for the whole request; status 0 when it passes
};

Reply fetch(std::uint16_t port, const Request& r) {
  Reply reply;
  CURL* curl = curl_easy_init();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // For a whole URL as target the connection still goes to the local port; just the request line
  // names the other server.
  bool absolute = r.target.starts_with("http:");
  std::string url = absolute ? base + "/" : base + r.target;
  if (absolute) curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, r.target.c_str());
  curl_slist* headers = nullptr;
  // libcurl copies the text but uses the list itself during the transfer, so the list is freed
  // after the request.
  for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this libcurl would resolve "/../" itself and the server would not see the dots.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, r.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (r.method == "HEAD") {
    // Named as a custom method, HEAD would leave libcurl waiting for the body that Content-Length
    // announces.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET") {
    // Changes the method's name alone; no body is sent with it.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(p, std::ios::binary) << bytes;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bytes wrap at 251, not at a power of two, so a slice taken 256 bytes off does not match:
    // byte 256 is 5, byte 0 is 0.
    for (int i = 0; i < 1000; ++i) audio_ += static_cast<char>(i % 251);
    write(meetings() / "m1" / "audio" / "me.wav", audio_);
    // Covers two things at once, an empty file and a name that is not ASCII.
    write(meetings() / "m1" / "audio" / "пусто.wav", "");
    write(dir_ / "outside" / "secret.wav", "secret");
    // The two links are opposites: one lies inside the scope and leads out, the other lies outside
    // and leads in. What counts is the file they name, not where the link lies.
    fs::create_symlink(dir_ / "outside" / "secret.wav", meetings() / "m1" / "audio" / "link.wav");
    fs::create_symlink(meetings() / "m1" / "audio" / "me.wav", dir_ / "outside" / "in.wav");
    // Opening a FIFO for reading normally blocks until a writer comes, so a server that opened it
    // like a file could hang.
    ASSERT_EQ(::mkfifo((meetings() / "m1" / "audio" / "fifo.wav").c_str(), 0600), 0);
    scope_->allow(meetings());
    server_ = MediaServer::start(scope_).value();
  }

  void restart(MediaServerLimits limits) {
    // The old server is gone before the new one starts; assigning directly would have both running
    // for a moment. The scope, and what it allows, is kept.
    server_.reset();
    server_ = MediaServer::start(scope_, limits).value();
  }
  fs::path meetings() const { return dir_.path() / "meetings"; }
  std::string target(const fs::path& p) const {
    // The token comes first, then the absolute path, percent-encoded as one string.
    return "/" + server_->token() + "/" + percent_encode(p.string());
  }
  Reply get(const fs::path& p, std::vector<std::string> headers = {}) const {
    return fetch(server_->port(), {target(p), "GET", std::move(headers)});
  }

  testing::TempDir dir_;
  std::string audio_;
  // Shared with the server, so a folder allowed later in a test reaches the running server.
  std::shared_ptr<MediaScope> scope_ = std::make_shared<MediaScope>();
  std::unique_ptr<MediaServer> server_;
};

TEST_F(MediaServerTest, ServesAFileOfTheScopeWhole) {
  auto r = get(meetings() / "m1" / "audio" / "me.wav");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, audio_);
  EXPECT_EQ(r.headers["content-type"], "audio/wav");
  EXPECT_EQ(r.headers["accept-ranges"], "bytes");
  EXPECT_EQ(r.headers["content-length"], "1000");

  auto empty = get(meetings() / "m1" / "audio" / "пусто.wav");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  // HEAD must announce the length GET would send, 1000, and still have no body.
  auto head = fetch(server_->port(), {target(meetings() / "m1" / "audio" / "me.wav"), "HEAD", {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "1000");
  EXPECT_EQ(head.body, "");
  // The name has a space to show the encoding; the file need not exist to get a URL.
  EXPECT_EQ(server_->file_url((meetings() / "x y.wav").string()),
            server_->origin() + target(meetings() / "x y.wav"));
}

TEST_F(MediaServerTest, AnswersRangesForSeeking) {
  struct Case {
    std::string range;
    long status;
    std::size_t first;
    std::size_t length;
    std::string content_range;
  };
  // For 1000 bytes, "-100" means the last 100: 1000 - 100 = 900, so 900-999. A longer suffix is
  // the whole file, and "-0" asks for nothing, hence 416. A number too large for 64 bits must not
  // wrap: as an end it is clipped to 999, as a start it lies past the end.
  const Case cases[] = {
      {"bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
      {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},  // clipped at the end
      {"bytes=-100", 206, 900, 100, "bytes 900-999/1000"},     // suffix
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=0-99999999999999999999999", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=99999999999999999999999-", 416, 0, 0, "bytes */1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},  // past the end
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      {"bytes=5-1", 200, 0, 1000, ""},      // malformed: the whole file
      {"bytes=0-1,5-6", 200, 0, 1000, ""},  // several: the whole file
      {"items=0-1", 200, 0, 1000, ""},
      {"bytes=-", 200, 0, 1000, ""},
  };
  for (const auto& c : cases) {
    auto r = get(meetings() / "m1" / "audio" / "me.wav", {"Range: " + c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    // The body of a 416 is an error answer, not part of the file, so it is not compared.
    if (c.status != 416) {
      EXPECT_EQ(r.body, audio_.substr(c.first, c.length)) << c.range;
    }
    if (!c.content_range.empty()) {
      EXPECT_EQ(r.headers["content-range"], c.content_range) << c.range;
    }
  }
  // Two Range headers are as good as two ranges: the whole file.
  auto twice =
      get(meetings() / "m1" / "audio" / "me.wav", {"Range: bytes=0-1", "Range: bytes=5-6"});
  EXPECT_EQ(twice.status, 200);
  EXPECT_EQ(twice.body, audio_);
}

TEST_F(MediaServerTest, RefusesWhatThePageMustNotReach) {
  const fs::path audio = meetings() / "m1" / "audio";
  struct Case {
    std::string name;
    Request request;
    long status;
  };
  // good is a complete target that works, so the cases using it differ from a valid request in one
  // thing, the host or the method. encoded is the path alone, for cases that put another token, or
  // none, before it.
  const std::string good = target(audio / "me.wav");
  const std::string encoded = percent_encode((audio / "me.wav").string());
  // A wrong token gets the same 404 as a missing file, so the status does not tell them apart. A
  // foreign host or a file outside the scope gets 403, an unserved method 405.
  const Case cases[] = {
      {"no token", {"/" + encoded}, 404},
      {"wrong token", {"/" + std::string(32, 'a') + "/" + encoded}, 404},
      {"token only", {"/" + server_->token() + "/"}, 404},
      {"foreign Host",
       {good, "GET", {"Host: attacker.example:" + std::to_string(server_->port())}},
       403},
      {"other port in Host", {good, "GET", {"Host: 127.0.0.1:1"}}, 403},
      {"localhost in Host",
       {good, "GET", {"Host: localhost:" + std::to_string(server_->port())}},
       403},
      {"absolute target naming another server", {"http://attacker.example" + good}, 403},
      {"POST", {good, "POST", {}}, 405},
      {"outside the scope", {target(dir_.path() / "outside" / "secret.wav")}, 403},
      // The HTTP layer itself turns away "..", encoded or not, and NUL: 400.
      {"dot-dot out of the scope",
       {"/" + server_->token() + "/" +
        percent_encode((audio / ".." / ".." / ".." / "outside" / "secret.wav").string())},
       400},
      {"encoded dot-dot out of the scope",
       {"/" + server_->token() + "/" + percent_encode(audio.string()) +
        "%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Foutside%2Fsecret.wav"},
       400},
      {"symlink pointing outside", {target(audio / "link.wav")}, 403},
      {"FIFO", {target(audio / "fifo.wav")}, 403},
      {"folder", {target(audio)}, 403},
      {"missing file", {target(audio / "none.wav")}, 404},
      {"relative path", {"/" + server_->token() + "/" + percent_encode("m1/audio/me.wav")}, 404},
      {"NUL in the path", {"/" + server_->token() + "/" + encoded + "%00.txt"}, 400},
  };
  for (const auto& c : cases) {
    auto r = fetch(server_->port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The file outside holds the word "secret", and its name does too, so an error answer may give
    // away neither the content nor the path.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.name;
  }
  // A link from outside into the scope is the file it names, which is allowed.
  EXPECT_EQ(get(dir_.path() / "outside" / "in.wav").status, 200);
}

TEST_F(MediaServerTest, ScopeOnlyGrowsAndResolvesFoldersWhenAsked) {
  const fs::path later = dir_.path() / "later";
  // The folder is allowed before it exists, so it has to be resolved when a request comes, not
  // here.
  scope_->allow(later);  // not there yet
  write(later / "a.wav", "abc");
  EXPECT_EQ(get(later / "a.wav").body, "abc");
  EXPECT_EQ(get(dir_.path() / "outside" / "secret.wav").status, 403);
  // The same file goes from 403 to 200 without a restart, as the server asks the shared scope
  // anew.
  scope_->allow(dir_.path() / "outside");
  EXPECT_EQ(get(dir_.path() / "outside" / "secret.wav").status, 200);
  // A folder whose name only begins like an allowed one is not inside it.
  write(dir_.path() / "later-not" / "b.wav", "b");
  // As text "later-not" begins with "later", so the comparison must go by whole path parts.
  EXPECT_EQ(get(dir_.path() / "later-not" / "b.wav").status, 403);
}

TEST_F(MediaServerTest, LongFilesStreamInPiecesAndSeekAnywhere) {
  std::string big;
  // 3 MiB and 17 bytes, so the last piece is not a round size. As 7 is odd, the pattern runs
  // through all 256 byte values before it repeats.
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) big += static_cast<char>((i * 7) % 256);
  write(meetings() / "m1" / "audio" / "long.wav", big);
  auto whole = get(meetings() / "m1" / "audio" / "long.wav");
  EXPECT_EQ(whole.status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes.
  EXPECT_TRUE(whole.body == big);
  // 1048577 is one byte past 1 MiB, so the range starts off a round boundary.
  auto tail = get(meetings() / "m1" / "audio" / "long.wav", {"Range: bytes=1048577-"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == big.substr(1048577));
}

// A connection of the test's own to the server, on 127.0.0.1 only; the
// connect does not wait for the server to accept. Invalid when the process
// has no file descriptor left.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connect that does not block normally reports EINPROGRESS; any other error closes the socket,
  // and the caller gets an invalid descriptor.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    fd.reset();
  }
  return fd;
}

bool send_text(const UniqueFd& fd, std::string_view text) {
  // A socket still connecting becomes writable once the connect is settled, so this also waits for
  // the connection.
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a signal that would
  // end the test program. A partly sent text counts as false.
  return ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(text.size());
}

// Whether the server ends the connection within the bound, reading (and
// dropping) whatever it answers first.
bool ended_by_server(const UniqueFd& fd, std::chrono::milliseconds bound) {
  // Set once for the whole wait, so a server that keeps sending cannot push the end back.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps a negative number from poll, which would take it as no time limit.
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[4096];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // 0 is an orderly close. A reset counts too: it is what the client sees when the server closes
    // with received data unread.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    // EAGAIN and EINTR mean nothing was read yet, so the loop waits again for the time left.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
}

// The process's file limit lowered for one test, as a desktop session sets it.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // Just the soft limit is lowered: a process without privileges could not raise the hard one
    // again. The minimum keeps the soft limit from exceeding it, which setrlimit would refuse.
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit a second time, at the wrong moment.
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;

 private:
  rlimit saved_{};
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator holds a descriptor on the folder while it counts, so the result is one too high,
  // on the cautious side.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(MediaServerTest, AFloodOfIdleConnectionsLeavesItServing) {
  const Request ranged{
      target(meetings() / "m1" / "audio" / "me.wav"), "GET", {"Range: bytes=10-19"}, 1000};
  constexpr rlim_t kLimit = 512;
  const MediaServerLimits limits;
  std::vector<UniqueFd> flood;
  {
    FileLimit limit(kLimit);
    // Idle connections that, each with its accepted end, would take more
    // descriptors than the process has; bounded, they leave room.
    const std::size_t room = kLimit - open_descriptors();
    // Client and server ends are in this one process, so n connections kept open cost 2n
    // descriptors, more than room. If the server keeps at most max_connections, the cost is n +
    // max_connections, which leaves max_connections + 40 free for the request and the files below.
    const std::size_t n = room - 2 * limits.max_connections - 40;
    // If the default limits grew, n could become too small for the flood to prove anything; this
    // stops the test then.
    ASSERT_GT(2 * n, room);
    for (std::size_t i = 0; i < n; ++i) {
      UniqueFd fd = connect_to(server_->port());
      ASSERT_TRUE(fd.valid()) << "out of descriptors after " << i << " connections";
      flood.push_back(std::move(fd));
    }
    // This connection queues behind the flood, and its timeout is one second, so the server must
    // get through the idle ones quickly.
    auto r = fetch(server_->port(), ranged);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, audio_.substr(10, 10));
    // Every connection before the page's has been through the server: the
    // rest of the program can still open its files.
    std::vector<UniqueFd> files;
    for (int i = 0; i < 16; ++i) {
      files.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(files.back().valid()) << i;
    }
  }
  // The flood outlives the lowered limit and closes here at once; the server must get over that
  // too.
  flood.clear();
  auto after = fetch(server_->port(), ranged);
  EXPECT_EQ(after.status, 206);
  EXPECT_EQ(after.body, audio_.substr(10, 10));
}

TEST_F(MediaServerTest, AnAcceptThatFailedIsTriedAgain) {
  const std::string head = "GET " + target(meetings() / "m1" / "audio" / "me.wav") +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                           "\r\nRange: bytes=0-1\r\n\r\n";
  UniqueFd client;
  {
    FileLimit limit(256);
    // Made before the fillers take the remaining descriptors; connecting later needs no new one.
    client = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());
    // Not one descriptor left for the server to accept with, and no
    // connection of its own whose end could wake it.
    std::vector<UniqueFd> fillers;
    // 1000 is far above the limit of 256, so the loop ends at the break.
    for (int i = 0; i < 1000; ++i) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) break;
      fillers.push_back(std::move(fd));
    }
    // Makes sure that opening stopped for want of descriptors and not for another reason.
    ASSERT_EQ(errno, EMFILE);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection from the listening queue, so this succeeds although the
    // server cannot accept.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(send_text(client, head));
    // Time for the server to try, and fail; a slower one only makes the
    // test pass without trying.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  pollfd p{client.get(), POLLIN, 0};
  // The fillers are closed by now, but nothing tells the server so. An answer within 10 seconds
  // means it tried again by itself.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[2048];
  ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // One read is enough, as just the start of the status line is compared.
  EXPECT_TRUE(std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 206"));
}

TEST_F(MediaServerTest, AConnectionWithoutARequestHeadInTimeIsDropped) {
  // Room for 32 connections and 200 ms for a request head.
  restart({32, std::chrono::milliseconds(200)});
  UniqueFd silent = connect_to(server_->port());
  UniqueFd partial = connect_to(server_->port());
  // The head begins properly but lacks the blank line that ends it, so having sent something must
  // not save the connection.
  ASSERT_TRUE(send_text(partial, "GET /" + server_->token() + "/ HTTP/1.1\r\nHost: 127.0.0.1"));
  // The bound of 10 seconds is far above the 200 ms, so a slow machine does not fail the test.
  EXPECT_TRUE(ended_by_server(silent, std::chrono::seconds(10)));
  EXPECT_TRUE(ended_by_server(partial, std::chrono::seconds(10)));

  // A whole head in time is answered, and the connection does not stay
  // open past the bound either.
  UniqueFd answered = connect_to(server_->port());
  ASSERT_TRUE(send_text(answered, "GET " + target(meetings() / "m1" / "audio" / "me.wav") +
                                      " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(server_->port()) + "\r\n\r\n"));
  std::string reply;
  pollfd p{answered.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[2048];
  ssize_t n = ::recv(answered.get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  reply.assign(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  // The request did not ask for the connection to be closed, so closing it is the server's own
  // doing.
  EXPECT_TRUE(ended_by_server(answered, std::chrono::seconds(10)));
}

// Held whole by the HTTP layer, a body sent in time could take the process's
// memory before the head timeout: the connection goes at the head instead.
TEST_F(MediaServerTest, ARequestWithABodyIsDroppedBeforeTheBodyIsRead) {
  // With ten minutes for the head, a connection that ends within the 10 seconds waited below was
  // not ended by the timeout.
  restart({32, std::chrono::minutes(10)});
  // Left without its closing blank line, so that each round can add the header that declares a
  // body.
  const std::string head = "POST " + target(meetings() / "m1" / "audio" / "me.wav") +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                           "\r\n";
  // 1 << 20 is 1048576 bytes, 100000 in hexadecimal, which is the chunk size sent below. The
  // result of that send is ignored, since the server may already have closed the connection.
  const std::string megabyte(1 << 20, 'x');
  for (std::string declared : {"Content-Length: 100000000000", "Transfer-Encoding: chunked"}) {
    UniqueFd sender = connect_to(server_->port());
    ASSERT_TRUE(send_text(sender, head + declared + "\r\n\r\n"));
    (void)send_text(sender, declared.starts_with("Transfer") ? "100000\r\n" + megabyte : megabyte);
    EXPECT_TRUE(ended_by_server(sender, std::chrono::seconds(10))) << declared;
  }
  // An empty body is no body: answered as before.
  auto empty = fetch(server_->port(), {target(meetings() / "m1" / "audio" / "me.wav"),
                                       "GET",
                                       {"Content-Length: 0", "Range: bytes=0-4"}});
  // Bytes 0-4 are five bytes, hence substr(0, 5).
  EXPECT_EQ(empty.status, 206);
  EXPECT_EQ(empty.body, audio_.substr(0, 5));
}

TEST_F(MediaServerTest, WhenFullTheLongestWaitingConnectionMakesRoom) {
  // Two places, and a head timeout too long to free one during the test, so a connection that ends
  // was pushed out.
  restart({2, std::chrono::minutes(10)});
  UniqueFd first = connect_to(server_->port());
  UniqueFd second = connect_to(server_->port());
  // Both accepted and waiting, in this order, before the request comes.
  ASSERT_TRUE(send_text(first, "G"));
  ASSERT_TRUE(send_text(second, "G"));
  // Third to come while two wait, so one must go. Its answer also shows that the server has dealt
  // with the two before it.
  auto probe = fetch(server_->port(), {"/" + server_->token() + "/none", "GET", {}, 10000});
  ASSERT_EQ(probe.status, 404);  // pushed out the first to be answered
  EXPECT_TRUE(ended_by_server(first, std::chrono::seconds(10)));

  // Full again: the second now waits longest.
  UniqueFd third = connect_to(server_->port());
  ASSERT_TRUE(send_text(third, "G"));
  auto r = fetch(server_->port(),
                 {target(meetings() / "m1" / "audio" / "me.wav"), "GET", {"Range: bytes=0-4"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, audio_.substr(0, 5));
  EXPECT_TRUE(ended_by_server(second, std::chrono::seconds(10)));
}

TEST(MediaContentType, ByExtensionInAnyCase) {
  // The name alone decides, as none of these files exists. Without an extension the type is the
  // general one for bytes.
  EXPECT_EQ(media_content_type("/a/me.wav"), "audio/wav");
  EXPECT_EQ(media_content_type("/a/x.MP3"), "audio/mpeg");
  EXPECT_EQ(media_content_type("/a/x.m4a"), "audio/mp4");
  EXPECT_EQ(media_content_type("/a/x.flac"), "audio/flac");
  EXPECT_EQ(media_content_type("/a/x.ogg"), "audio/ogg");
  EXPECT_EQ(media_content_type("/a/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace dazo
