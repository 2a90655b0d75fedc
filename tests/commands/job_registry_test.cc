/*
 * Checks the registry that lets one job at a time run for a meeting id. The tests hold the
 * JobGuard that begin_job hands out, because its destruction is what frees the id, and watch
 * has_jobs and the guard's stop token for the effect. The two threaded tests hold their workers at
 * a latch so that the calls overlap. The last test covers the exact match between an id and the
 * meeting being recorded.
 */
#include "app/commands/job_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "test_state.h"

namespace dazo {
namespace {

TEST(JobRegistry, OneJobPerMeetingUntilItsGuardGoes) {
  AppState state;
  // The optional lets the test end the job at a chosen point with reset(). The moved-from result
  // dies at the end of the block and must not free m1, or the second begin_job would succeed.
  std::optional<JobGuard> first;
  {
    auto g = begin_job(state, "m1");
    ASSERT_TRUE(g);
    first.emplace(std::move(g).value());
  }
  auto second = begin_job(state, "m1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kJobBusy);
  EXPECT_TRUE(begin_job(state, "m2"));  // another meeting; its guard goes at once
  EXPECT_TRUE(has_jobs(state));
  first.reset();
  EXPECT_FALSE(has_jobs(state));
  EXPECT_TRUE(begin_job(state, "m1"));
}

TEST(JobRegistry, CancelSetsTheTokenAndKeepsTheEntry) {
  AppState state;
  auto guard = begin_job(state, "m1");
  ASSERT_TRUE(guard);
  std::stop_token token = guard->token();
  cancel_job(state, "missing");  // no job: nothing happens
  EXPECT_FALSE(token.stop_requested());
  cancel_job(state, "m1");
  cancel_job(state, "m1");
  EXPECT_TRUE(token.stop_requested());
  EXPECT_EQ(begin_job(state, "m1").error(), kJobBusy);  // cancelled, not yet ended
}

TEST(JobRegistry, EndingNormallyLeavesTheTokenUnset) {
  AppState state;
  // Declared outside the block because a stop token shares its state with the source and can still
  // be read once the guard is gone.
  std::stop_token token;
  {
    auto guard = begin_job(state, "m1");
    ASSERT_TRUE(guard);
    token = guard->token();
    JobGuard moved = std::move(guard).value();  // a move keeps one registration
    EXPECT_TRUE(has_jobs(state));
  }
  EXPECT_FALSE(has_jobs(state));
  EXPECT_FALSE(token.stop_requested());
}

TEST(JobRegistry, IdsAreComparedAsBytes) {
  AppState state;
  auto a = begin_job(state, "20260101-000000");
  ASSERT_TRUE(a);
  EXPECT_TRUE(begin_job(state, "20260101-000000 "));
  EXPECT_TRUE(begin_job(state, ""));  // not validated
}

TEST(JobRegistry, RacingBeginsForOneMeetingLetExactlyOneIn) {
  AppState state;
  constexpr int kThreads = 16;
  for (int round = 0; round < 50; ++round) {
    std::latch start(kThreads);
    std::atomic<int> won = 0;
    // Winning guards stay here until the threads are joined. If a guard died inside its thread, a
    // later begin_job could win too and the count would pass 1.
    std::vector<std::optional<JobGuard>> guards(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto g = begin_job(state, "same");
        if (g) {
          ++won;
          guards[i].emplace(std::move(g).value());
        }
        // Losers cancel as well, so cancels race with begins. A cancel that freed the entry would
        // let a late thread in.
        cancel_job(state, "same");
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    guards.clear();
    EXPECT_FALSE(has_jobs(state));
  }
}

TEST(JobRegistry, ManyMeetingsAtOnceAllRegisterAndAllEnd) {
  AppState state;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int k = 0; k < 200; ++k) {
        // Ids such as "3-17" differ across threads, so all 8 * 200 = 1600 begins must succeed.
        auto g = begin_job(state, std::to_string(i) + "-" + std::to_string(k));
        if (g) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * 200);
  EXPECT_FALSE(has_jobs(state));
}

TEST(IsRecordingMeeting, OnlyTheExactRecordedId) {
  testing::TestState t;
  EXPECT_FALSE(is_recording_meeting(*t.state, "20260101-000000"));
  t.start_recording("20260101-000000");
  EXPECT_TRUE(is_recording_meeting(*t.state, "20260101-000000"));
  EXPECT_FALSE(is_recording_meeting(*t.state, "20260101-000001"));
  // One character short: a prefix of the recorded id does not match.
  EXPECT_FALSE(is_recording_meeting(*t.state, "20260101-00000"));
}

}  // namespace
}  // namespace dazo
