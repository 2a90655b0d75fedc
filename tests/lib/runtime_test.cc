#include "app/lib/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dazo {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingWorkGivesItsValue) {
  Runtime rt;
  auto pending = rt.blocking("sum", [] { return 40 + 2; });
  auto outcome = pending.wait();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 42);
}

TEST(Runtime, FaultsBecomeADescriptionNamingTheTask) {
  struct Case {
    std::function<int()> work;
    std::string expected;
  };
  const Case cases[] = {
      {[]() -> int { throw std::runtime_error("disk on fire"); },
       "background task `work` failed: disk on fire"},
      {[]() -> int { throw 7; }, "background task `work` failed"},
  };
  Runtime rt;
  for (const auto& c : cases) {
    auto outcome = rt.blocking("work", c.work).wait();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.expected);
  }
}

TEST(Runtime, TasksThatWaitForTheirOwnSubTasksDoNotStarve) {
  // Every outer task waits until all of them run at once, then for a
  // sub-task on the same pool: only a pool that grows past any fixed size
  // below 2 x kOuter gets through. A pool that did not grow would hang, so
  // the waits give up at a deadline and the test fails instead.
  constexpr int kOuter = 48;
  Runtime rt(RuntimeConfig{.max_workers = 2 * kOuter, .max_blocking = 4});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::stop_source give_up;
  std::atomic<int> started = 0;
  std::atomic<int> done = 0;
  for (int i = 0; i < kOuter; ++i) {
    rt.spawn([&] {
      ++started;
      while (started.load() < kOuter && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      auto inner = rt.pending("inner", [] { return 1; }).wait(give_up.get_token());
      if (inner && *inner) done += **inner;
    });
  }
  while (done.load() < kOuter && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  give_up.request_stop();
  rt.wait_idle();
  EXPECT_EQ(started.load(), kOuter);
  EXPECT_EQ(done.load(), kOuter);
}

// By default each pool runs up to 64 tasks at once: every one of 64 tasks
// that wait for all the others gets to run. A smaller pool would leave some
// waiting in the queue, so the waits give up at a deadline and the test fails.
TEST(Runtime, EachPoolRunsSixtyFourTasksAtOnceByDefault) {
  constexpr int kTasks = 64;
  struct Case {
    const char* pool;
    std::function<Pending<int>(Runtime&, std::function<int()>)> start;
  };
  const Case cases[] = {
      {"workers", [](Runtime& rt, std::function<int()> f) { return rt.pending("task", f); }},
      {"blocking", [](Runtime& rt, std::function<int()> f) { return rt.blocking("task", f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    Runtime rt;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::atomic<int> started = 0;
    std::vector<Pending<int>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(c.start(rt, [&] {
        ++started;
        while (started.load() < kTasks && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        return started.load();
      }));
    }
    int together = 0;
    for (auto& t : tasks) together += *t.wait() == kTasks;
    EXPECT_EQ(together, kTasks);
  }
}

TEST(Runtime, WaitEndsWithTheStopWhenItComesFirst) {
  Runtime rt;
  std::stop_source stop;
  std::latch release(1);
  auto pending = rt.blocking("slow", [&] {
    release.wait();
    return 1;
  });
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(pending.wait(stop.get_token()).has_value());
  canceller.join();
  release.count_down();
  rt.wait_idle();
}

TEST(Runtime, WaitEndsWithTheResultWhenItComesFirst) {
  Runtime rt;
  std::stop_source stop;
  auto outcome = rt.blocking("quick", [] { return 5; }).wait(stop.get_token());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(**outcome, 5);
}

TEST(Runtime, SpawnedFaultReachesItsHandlerAndTheRuntimeGoesOn) {
  Runtime rt;
  std::string seen;
  rt.spawn([]() { throw std::logic_error("broken invariant"); },
           [&](const std::string& text) { seen = text; });
  rt.wait_idle();
  EXPECT_EQ(seen, "background task `task` failed: broken invariant");
  auto after = rt.blocking("after", [] { return 1; }).wait();
  EXPECT_TRUE(after);
}

TEST(Runtime, TimerRunsOutOrStopsEarly) {
  EXPECT_TRUE(sleep_for(5ms));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(sleep_for(10s, stop.get_token()));
}

TEST(TaskSet, OutcomesInFinishOrderFaultsDescribedEmptyAtTheEnd) {
  Runtime rt;
  TaskSet<int> set(rt);
  // The slow task ends only once the fast one's outcome has been taken: a
  // latch counted down inside the fast task would let both race to the end.
  std::latch fast_taken(1);
  set.spawn("slow", [&](std::stop_token) {
    fast_taken.wait();
    return 1;
  });
  set.spawn("fast", [&](std::stop_token) { return 2; });
  set.spawn("bad", [](std::stop_token) -> int { throw std::runtime_error("x"); });
  EXPECT_EQ(set.size(), 3u);
  std::vector<int> values;
  std::vector<std::string> faults;
  std::optional<TaskSet<int>::Outcome> out;
  while (set.next({}, out) == TaskSet<int>::Next::Outcome) {
    if (*out) {
      values.push_back(out->value());
      if (out->value() == 2) fast_taken.count_down();
    } else {
      faults.push_back(out->error());
    }
    out.reset();
  }
  EXPECT_EQ(values, (std::vector<int>{2, 1}));
  EXPECT_EQ(faults, std::vector<std::string>{"background task `bad` failed: x"});
  EXPECT_EQ(set.size(), 0u);
}

TEST(TaskSet, CancelAbortsAndDestructionJoins) {
  Runtime rt;
  std::atomic<int> ended = 0;
  std::stop_source cancel;
  {
    TaskSet<int> set(rt);
    for (int i = 0; i < 3; ++i) {
      set.spawn("wait", [&](std::stop_token stop) {
        sleep_for(10s, stop);
        ++ended;
        return 0;
      });
    }
    cancel.request_stop();
    std::optional<TaskSet<int>::Outcome> out;
    EXPECT_EQ(set.next(cancel.get_token(), out), TaskSet<int>::Next::Cancelled);
  }
  EXPECT_EQ(ended.load(), 3);  // the tasks saw the abort and ended before the set went
  // With nothing left to wait for, the work done is kept over a cancellation.
  TaskSet<int> empty(rt);
  std::optional<TaskSet<int>::Outcome> out;
  EXPECT_EQ(empty.next(cancel.get_token(), out), TaskSet<int>::Next::Empty);
}

}  // namespace
}  // namespace dazo
