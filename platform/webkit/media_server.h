// The page's audio on Linux. The web engine's <audio> plays only http(s), so
// the meetings' files are served by a small HTTP server inside the process,
// on 127.0.0.1 and an ephemeral port, on a thread of its own. It answers GET
// and HEAD (with Range, for seeking) only for paths under a random per-run
// token, only when the Host header names the server itself, and only for
// regular files whose real path lies inside a folder the program allowed.
// Any local process can connect, so the connections are bounded, and one that
// does not finish its request head in time, or whose request carries a body,
// is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace dazo {

// The folders whose files the page may load; it only grows. Safe to widen
// while the server reads it.
class MediaScope {
 public:
  void allow(const std::filesystem::path& dir);
  // Whether the real path (already resolved) lies inside an allowed folder,
  // each folder resolved now: it may not have existed when it was allowed.
  bool contains(const std::filesystem::path& real_path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
};

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// A Range header against a file of `size` bytes: none (answer the whole
// file), one range to answer with 206, or unsatisfiable (416). Several
// ranges, other units and malformed values are ignored: the whole file.
struct RangeRequest {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  ByteRange range;
};
RangeRequest parse_range(std::optional<std::string_view> header, std::uint64_t size);

// The audio content type by the file's extension.
std::string_view media_content_type(const std::filesystem::path& path);

struct MediaServerLimits {
  // The page needs a few per track. When all are taken, a new connection
  // pushes out the one that has waited longest for its request head; one
  // busy answering is never pushed out.
  std::size_t max_connections = 32;
  // From the connection's arrival to the end of its request head.
  std::chrono::milliseconds head_timeout{5000};
};

class MediaServer {
 public:
  // Listens and starts the server's thread.
  static Result<std::unique_ptr<MediaServer>, std::string> start(std::shared_ptr<MediaScope> scope,
                                                                 MediaServerLimits limits = {});
  ~MediaServer();  // stops the thread
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string origin() const;  // "http://127.0.0.1:PORT"
  // The URL of a local file: origin, "/", token, "/", the percent-encoded
  // absolute path.
  std::string file_url(std::string_view path) const;

  struct State;

 private:
  MediaServer() = default;

  std::unique_ptr<State> state_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace dazo
