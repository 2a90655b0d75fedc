// An application handle that keeps every event it is asked to deliver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/lib/app_handle.h"

namespace dazo::testing {

// mutex_ guards events_, so events may be delivered on one thread while a test waits on another.
class RecordingApp final : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void allow_asset_dir(const std::filesystem::path&) override {}

  // Returns a copy, which stays valid while further events arrive.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Counts events since construction, not since the last wait, and returns false if fewer than n
  // arrived in time.
  bool wait_for_events(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

 protected:
  Result<void, std::string> deliver(std::string_view name, std::string payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(Event{std::string(name), std::move(payload_json)});
    }
    // Notified after unlocking, so a woken waiter can take the mutex at once.
    changed_.notify_all();
    return {};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace dazo::testing
