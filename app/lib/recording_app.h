// An application handle that keeps what it was asked to do, for tests and
// for the headless driver (which prints each event as it comes).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/lib/app_handle.h"

namespace dazo {

struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON
};

class RecordingApp : public AppHandle {
 public:
  using Sink = std::function<void(const RecordedEvent&)>;

  RecordingApp() = default;
  // The sink sees every event as it is delivered, on the delivering thread.
  explicit RecordingApp(Sink sink) : sink_(std::move(sink)) {}

  void allow_asset_dir(const std::filesystem::path& dir) override;

  std::vector<RecordedEvent> events() const;
  std::vector<std::filesystem::path> asset_dirs() const;

 protected:
  Result<void, std::string> deliver(std::string_view name, std::string payload_json) override;

 private:
  Sink sink_;
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::vector<std::filesystem::path> asset_dirs_;
};

}  // namespace dazo
