// The async runtime the commands and jobs run on: a worker pool for tasks, a
// blocking pool for file and CPU work, cancellation through std::stop_token,
// timers and a wait for whichever comes first, a result or a cancellation.
//
// Task bodies here block (HTTP through libcurl, waits on the blocking pool),
// so both pools start another thread when none is idle instead of queueing
// behind a fixed number: a job that waits for its own sub-tasks can never
// starve them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace dazo {

struct RuntimeConfig {
  std::size_t max_workers = 64;   // threads for task bodies
  std::size_t max_blocking = 64;  // threads for decoding, chunking, embeddings, peaks
};

// Counts the jobs posted and not yet finished, across pools, so that a caller
// can wait until everything has ended.
class Activity {
 public:
  void begin();
  void end();
  void wait_idle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

// A pool that runs each job posted on an idle thread, starting a new one
// while fewer than max_threads exist. Jobs beyond that wait in order.
class ThreadPool {
 public:
  ThreadPool(std::size_t max_threads, Activity& activity);
  ~ThreadPool();  // runs what is queued, then joins every thread
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The job must not throw; Runtime wraps every body so that it cannot.
  void post(std::function<void()> job);

 private:
  void run();

  std::size_t max_threads_;
  Activity& activity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// "background task `decode` failed: bad_alloc": how a fault (an exception,
// not an error value) that ended a task is described to its waiter.
std::string describe_fault(std::string_view task, std::exception_ptr fault);

// The outcome of a task started with Runtime::blocking or Runtime::pending:
// its value, or the description of the fault that ended it. Waiting is
// allowed once; the handle may be dropped without waiting.
template <class T>
class Pending {
 public:
  using Outcome = Result<T, std::string>;

  // Blocks until the task has ended.
  Outcome wait() {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait(lock, [&] { return shared_->outcome.has_value(); });
    return std::move(*shared_->outcome);
  }

  // Whichever comes first: the task's end, or the stop request. Nothing when
  // the stop came first; the task itself runs on, its outcome is dropped.
  std::optional<Outcome> wait(std::stop_token stop) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->ready.wait(lock, stop, [&] { return shared_->outcome.has_value(); })) {
      return std::nullopt;
    }
    return std::move(*shared_->outcome);
  }

 private:
  friend class Runtime;
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<Outcome> outcome;
  };
  Pending() : shared_(std::make_shared<Shared>()) {}

  void finish(Outcome outcome) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->outcome.emplace(std::move(outcome));
    }
    shared_->ready.notify_all();
  }

  std::shared_ptr<Shared> shared_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeConfig config = {});
  ~Runtime();  // finishes what is queued; call wait_idle first to be sure nothing is cut off
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A detached task on the worker pool. A fault that escapes it is handed to
  // on_fault (with its description) instead of ending the process.
  void spawn(std::function<void()> task,
             std::function<void(const std::string&)> on_fault = nullptr);

  // File or CPU work on the blocking pool, with a handle to wait for it.
  template <class F>
  auto blocking(std::string name, F work) -> Pending<std::invoke_result_t<F>> {
    return start(blocking_, std::move(name), std::move(work));
  }

  // A sub-task on the worker pool (one recognition request, say) with a handle.
  template <class F>
  auto pending(std::string name, F work) -> Pending<std::invoke_result_t<F>> {
    return start(workers_, std::move(name), std::move(work));
  }

  // Until every task and blocking job posted so far, and those they posted, has ended.
  void wait_idle() { activity_.wait_idle(); }

 private:
  template <class F>
  auto start(ThreadPool& pool, std::string name, F work) -> Pending<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<T>, "a task with a handle returns a value");
    Pending<T> handle;
    pool.post([handle, name = std::move(name), work = std::move(work)]() mutable {
      try {
        handle.finish(typename Pending<T>::Outcome(work()));
      } catch (...) {
        handle.finish(err(describe_fault(name, std::current_exception())));
      }
    });
    return handle;
  }

  Activity activity_;
  // Declared after activity_: the pools join their threads before it goes.
  ThreadPool workers_;
  ThreadPool blocking_;
};

// Sub-tasks of one job on the worker pool whose outcomes the job takes in the
// order they finish. A task counts in size() until its outcome is taken.
// abort() asks every task to stop through its token; destroying the set
// aborts it and waits until every task has ended, so nothing a task reads
// (a temporary file, say) is gone while it still runs.
template <class T>
class TaskSet {
 public:
  using Outcome = Result<T, std::string>;  // the value, or the fault's description

  explicit TaskSet(Runtime& runtime) : runtime_(runtime), shared_(std::make_shared<Shared>()) {}
  ~TaskSet() {
    abort();
    join();
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(std::string name, std::function<T(std::stop_token)> work) {
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->running;
    }
    runtime_.pending(
        name, [shared = shared_, stop = stop_.get_token(), name, work = std::move(work)]() mutable {
          std::optional<Outcome> outcome;
          try {
            outcome.emplace(work(stop));
          } catch (...) {
            outcome.emplace(err(describe_fault(name, std::current_exception())));
          }
          {
            std::lock_guard lock(shared->mutex);
            shared->finished.push_back(std::move(*outcome));
            --shared->running;
          }
          shared->changed.notify_all();
          return true;
        });
  }

  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running + shared_->finished.size();
  }

  enum class Next { Outcome, Empty, Cancelled };

  // The next finished outcome, waiting for one; Empty when the set holds no
  // task; Cancelled when `cancel` is requested first. A cancellation due
  // together with an outcome wins (more work would follow it), but not over
  // an empty set: all the work is done then, and the caller keeps it.
  Next next(std::stop_token cancel, std::optional<Outcome>& out) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, cancel,
                          [&] { return !shared_->finished.empty() || shared_->running == 0; });
    if (shared_->finished.empty() && shared_->running == 0) return Next::Empty;
    if (cancel.stop_requested()) return Next::Cancelled;
    out.emplace(std::move(shared_->finished.front()));
    shared_->finished.pop_front();
    return Next::Outcome;
  }

  void abort() { stop_.request_stop(); }

  // Until every task has ended; finished outcomes not taken are dropped.
  void join() {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->running == 0; });
    shared_->finished.clear();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Outcome> finished;
    std::size_t running = 0;
  };

  Runtime& runtime_;
  std::shared_ptr<Shared> shared_;
  std::stop_source stop_;
};

// A timer: sleeps for the duration unless the stop request comes first.
// True when the whole duration passed, false when stopped.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop = {});

}  // namespace dazo
