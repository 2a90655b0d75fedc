#include "app/lib/runtime.h"

#include <condition_variable>
#include <typeinfo>

namespace dazo {

void Activity::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void Activity::end() {
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    idle = --running_ == 0;
  }
  if (idle) idle_.notify_all();
}

void Activity::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

ThreadPool::ThreadPool(std::size_t max_threads, Activity& activity)
    : max_threads_(max_threads == 0 ? 1 : max_threads), activity_(activity) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    // A job that dropped the last owner of the runtime ends it on one of
    // its own threads; that thread cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void ThreadPool::post(std::function<void()> job) {
  activity_.begin();
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    wake_.notify_one();
    return;
  }
  threads_.emplace_back([this] { run(); });
}

void ThreadPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release the captures before the job counts as ended
    activity_.end();
    lock.lock();
  }
}

std::string describe_fault(std::string_view task, std::exception_ptr fault) {
  std::string text = "background task `" + std::string(task) + "` failed";
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (!what.empty()) text += ": " + what;
  } catch (...) {
  }
  return text;
}

Runtime::Runtime(RuntimeConfig config)
    : workers_(config.max_workers, activity_), blocking_(config.max_blocking, activity_) {}

Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> task, std::function<void(const std::string&)> on_fault) {
  workers_.post([task = std::move(task), on_fault = std::move(on_fault)] {
    try {
      task();
    } catch (...) {
      if (!on_fault) return;
      try {
        on_fault(describe_fault("task", std::current_exception()));
      } catch (...) {
        // The fault handler itself failed; nothing is left to tell.
      }
    }
  });
}

bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // Only a stop request ends the wait early.
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace dazo
