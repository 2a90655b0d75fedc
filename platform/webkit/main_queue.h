// Work handed to the GTK main thread from any thread, run there in the order
// it was posted. Replies and events share it, so the page sees them in the
// order the core produced them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace dazo {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  static std::shared_ptr<MainQueue> create() { return std::shared_ptr<MainQueue>(new MainQueue()); }

  // Callable from any thread; `job` runs later on the main thread.
  void post(std::function<void()> job);

 private:
  MainQueue() = default;
  void drain();

  std::mutex mutex_;
  std::vector<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

}  // namespace dazo
