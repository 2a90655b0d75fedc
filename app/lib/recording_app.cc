#include "app/lib/recording_app.h"

namespace dazo {

void RecordingApp::allow_asset_dir(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  asset_dirs_.push_back(dir);
}

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::filesystem::path> RecordingApp::asset_dirs() const {
  std::lock_guard lock(mutex_);
  return asset_dirs_;
}

Result<void, std::string> RecordingApp::deliver(std::string_view name, std::string payload_json) {
  RecordedEvent event{std::string(name), std::move(payload_json)};
  // The sink runs under the lock so that events reach it in one order.
  std::lock_guard lock(mutex_);
  if (sink_) sink_(event);
  events_.push_back(std::move(event));
  return {};
}

}  // namespace dazo
