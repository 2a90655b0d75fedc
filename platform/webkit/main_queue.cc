#include "platform/webkit/main_queue.h"

#include <glib.h>

#include <utility>

namespace dazo {

void MainQueue::post(std::function<void()> job) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    schedule = !std::exchange(scheduled_, true);
  }
  if (!schedule) return;
  // An idle source on the default context: always deferred, even when posted
  // from the main thread itself, so no job runs inside another.
  auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain();
        return G_SOURCE_REMOVE;
      },
      keep, [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
}

void MainQueue::drain() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        scheduled_ = false;
        return;
      }
      batch.swap(jobs_);
    }
    for (auto& job : batch) job();
  }
}

}  // namespace dazo
