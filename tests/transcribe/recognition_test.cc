// The recognition phase and its tasks against a scripted recognizer: order
// of results, the limit of four, retry, failures and cancellation.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/lib/runtime.h"
#include "app/transcribe/job.h"
#include "app/transcribe/recognize.h"
#include "app/transcribe/transcript.h"
#include "tests/transcribe/fakes.h"

namespace dazo {
namespace {

using namespace std::chrono_literals;
using testing::MarkedSource;
using testing::ScriptedRecognizer;
using Answer = ScriptedRecognizer::Answer;
using Script = ScriptedRecognizer::Script;

// Follows chunks from audio to placed transcript lines, with a recognizer whose answers, delays
// and faults each test sets by mark. Most phase tests script the recognizer, start the phase on
// another thread through Phase, steer it by releasing gates or requesting a stop, and then compare
// the result and the progress events. The remaining tests call place_segments() and
// recognize_chunk() directly. Gates must be scripted before the start, and the tests wait for a
// visible sign, such as started requests or events, before the next move, so that the order they
// check does not rest on thread timing.
TEST(PlaceSegments, EndsRepairedAndKeptWithinTheChunk) {
  const Speaker o = Speaker::others();
  // The chunk spans 60000 to 70000 ms, as 160000 samples are 10 s. "a" ends before it starts and
  // takes the next start, 64000, as its end; "b" is cut at 70000; "c" starts past the chunk's end
  // and keeps its start with no length.
  auto placed = place_segments(o, 60000, 160000,
                               {{"a", 2000, 1500}, {"b", 4000, 12000}, {"c", 11000, 11500}});
  EXPECT_EQ(placed, (std::vector<Segment>{
                        {o, "a", 62000, 64000}, {o, "b", 64000, 70000}, {o, "c", 71000, 71000}}));
  // With no next segment to borrow from, the bad end becomes the end of the chunk.
  EXPECT_EQ(place_segments(o, 60000, 160000, {{"a", 3000, 0}}),
            (std::vector<Segment>{{o, "a", 63000, 70000}}));
  // Absurd answer times saturate instead of wrapping before the chunk.
  EXPECT_EQ(place_segments(o, 60000, 160000, {{"a", UINT64_MAX - 10, UINT64_MAX}}),
            (std::vector<Segment>{{o, "a", UINT64_MAX, UINT64_MAX}}));
}

// Chunk k starts at k x 10 s and is marked 10k.
std::vector<ChunkJob> chunk_jobs(std::size_t n, Speaker speaker = Speaker::others()) {
  // Ten seconds more than the last start needs, so each one-second job lies fully inside the
  // track.
  auto source = std::make_shared<MarkedSource>(16000ull * 10 * (n + 1));
  std::vector<ChunkJob> jobs;
  // The start is in milliseconds and the length in samples: k = 2 starts at 20000 ms, in second 20
  // of the track, and so carries the mark 20.
  for (std::size_t k = 0; k < n; ++k) jobs.push_back({speaker, source, k * 10000, 16000});
  return jobs;
}

// Holds what a running phase refers to, so it must outlive the future from start(). Tests declare
// the future after it; the future is then destroyed first, and its destructor waits for the phase
// even when an assertion leaves the test early.
struct Phase {
  Runtime runtime;
  std::shared_ptr<ScriptedRecognizer> recognizer = std::make_shared<ScriptedRecognizer>();
  TranscribeParams params;
  std::stop_source cancel;
  std::mutex mutex;
  std::vector<Progress> events;

  // Short, so that tests with failing chunks do not wait long for the retry.
  Phase() { params.retry_pause = 10ms; }

  std::future<Result<RecognitionResult, std::string>> start(std::vector<ChunkJob> jobs) {
    // Runs on its own thread because the phase blocks until its chunks are done, while the test
    // has to release gates or cancel meanwhile.
    return std::async(std::launch::async, [this, jobs = std::move(jobs)]() mutable {
      return recognize_chunks(
          runtime, std::move(jobs), recognizer, params, cancel.get_token(),
          [this](const Progress& p) {
            // The callback may run while the test thread polls seen(), which for the same reason
            // returns a copy.
            std::lock_guard lock(mutex);
            events.push_back(p);
          },
          "m1");
    });
  }
  std::vector<Progress> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

TEST(RecognizeChunks, LinesTravelInChunkOrderWhileDoneCountsEveryChunk) {
  Phase p;
  p.recognizer->script(0, Script::gate());
  p.recognizer->script(10, Script::gate());
  auto run = p.start(chunk_jobs(2));
  ASSERT_TRUE(p.recognizer->wait_started(2));
  p.recognizer->release(10);
  // The first event is the opening one with done 0, the second belongs to chunk 10. Releasing
  // chunk 0 before it arrives would leave the order of completion open.
  for (int i = 0; i < 10000 && p.seen().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  p.recognizer->release(0);
  auto result = run.get();
  ASSERT_TRUE(result) << result.error();
  auto events = p.seen();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(serialize_progress(events[0]),
            R"({"meeting_id":"m1","stage":"speech","done":0,"total":2,"lines":[]})");
  // Chunk 10 is counted but its line is held back, as chunk 0 before it is unfinished; both lines
  // then come with the last event.
  EXPECT_EQ(serialize_progress(events[1]),
            R"({"meeting_id":"m1","stage":"speech","done":1,"total":2,"lines":[]})");
  EXPECT_EQ(serialize_progress(events[2]),
            R"({"meeting_id":"m1","stage":"speech","done":2,"total":2,)"
            R"("lines":["**00:00:00** чанк 0","**00:00:10** чанк 10"]})");
  EXPECT_EQ(result->segments.size(), 2u);
  EXPECT_EQ(result->failed, 0u);
  EXPECT_EQ(result->last_error, std::nullopt);
}

TEST(RecognizeChunks, AtMostFourInFlightStartedInTimelineOrder) {
  Phase p;
  for (int k = 0; k < 10; ++k) p.recognizer->script(k * 10, Script::gate());
  auto jobs = chunk_jobs(10);
  std::reverse(jobs.begin(), jobs.end());  // the job sorts by start itself
  auto run = p.start(std::move(jobs));
  ASSERT_TRUE(p.recognizer->wait_started(4));
  // Gives a fifth request time to show up if the limit did not hold.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.recognizer->started().size(), 4u);
  // Released from the last to the first, so the order of the result cannot come from the order of
  // completion.
  for (int k = 9; k >= 0; --k) p.recognizer->release(k * 10);
  auto result = run.get();
  ASSERT_TRUE(result);
  EXPECT_LE(p.recognizer->max_in_flight(), 4u);
  std::vector<int> started = p.recognizer->started();
  std::vector<int> first_four(started.begin(), started.begin() + 4);
  // The four run side by side and may reach the recognizer in any order; only the set of them is
  // fixed.
  std::sort(first_four.begin(), first_four.end());
  EXPECT_EQ(first_four, (std::vector<int>{0, 10, 20, 30}));
  ASSERT_EQ(result->segments.size(), 10u);
  for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(result->segments[k].start_ms, k * 10000);
  EXPECT_EQ(p.seen().back().done, 10u);
}

TEST(RecognizeChunks, FailedChunksBecomePlaceholdersAndTheLastFinishedErrorStays) {
  Phase p;
  // One release opens the gate for both attempts, since a released mark stays released. The
  // retry's text is the one that counts.
  p.recognizer->script(0, Script::gate({err(std::string("первая")), err(std::string("сбой 0"))}));
  p.recognizer->script(10, Script::answer({std::vector<RecognizedSegment>{}}));
  // The single answer repeats, so the retry fails with the same text.
  p.recognizer->script(20, Script::answer({err(std::string("сбой 2"))}));
  auto run = p.start(chunk_jobs(3));
  // Chunk 2 fails first (its retry after 10 ms), chunk 0 later.
  for (int i = 0; i < 10000 && p.seen().size() < 3; ++i) std::this_thread::sleep_for(1ms);
  p.recognizer->release(0);
  auto result = run.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->failed, 2u);
  // Chunk 0 is first in the track but finished last, so its error replaces the one from chunk 2.
  EXPECT_EQ(result->last_error, "сбой 0");
  EXPECT_EQ(p.recognizer->attempts(0), 2u);
  EXPECT_EQ(p.recognizer->attempts(10), 1u);
  EXPECT_EQ(p.recognizer->attempts(20), 2u);
  // A placeholder covers the chunk's whole span: 16000 samples make 1000 ms.
  const Segment placeholder0{Speaker::others(), std::string(kPlaceholderText), 0, 1000};
  const Segment placeholder2{Speaker::others(), std::string(kPlaceholderText), 20000, 21000};
  EXPECT_EQ(result->segments, (std::vector<Segment>{placeholder0, placeholder2}));
  // The empty chunk 1 counts and lets chunk 2 through with chunk 0.
  auto events = p.seen();
  // The opening event and one for each of the three chunks, the empty one included.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back().lines.size(), 2u);
  EXPECT_EQ(events.back().lines[0], "**00:00:00** " + std::string(kPlaceholderText));
}

TEST(RecognizeChunks, EqualStartsKeepTrackOrder) {
  Phase p;
  auto me = std::make_shared<MarkedSource>(16000 * 30, 100);
  auto others = std::make_shared<MarkedSource>(16000 * 30, 200);
  // The marks are offset plus second: 105 and 205 for the two starts at 5000 ms, 100 for the start
  // at 0. The sort must move the last job to the front and leave the tied pair as given.
  std::vector<ChunkJob> jobs{{Speaker::me(), me, 5000, 16000},
                             {Speaker::others(), others, 5000, 16000},
                             {Speaker::me(), me, 0, 16000}};
  auto result = p.start(std::move(jobs)).get();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->segments.size(), 3u);
  EXPECT_EQ(result->segments[0].text, "чанк 100");
  EXPECT_EQ(result->segments[1].text, "чанк 105");
  EXPECT_EQ(result->segments[2].text, "чанк 205");
}

TEST(RecognizeChunks, NoChunksSendOneEvent) {
  Phase p;
  auto result = p.start({}).get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->segments.empty());
  // Even with nothing to do, the listener gets the opening event with a total of 0.
  ASSERT_EQ(p.seen().size(), 1u);
  EXPECT_EQ(p.seen()[0].total, 0u);
}

TEST(RecognizeChunks, CancellationAbandonsRequestsAndJoinsTasks) {
  Phase p;
  for (int k = 0; k < 6; ++k) p.recognizer->script(k * 10, Script::gate());
  auto run = p.start(chunk_jobs(6));
  ASSERT_TRUE(p.recognizer->wait_started(4));
  p.cancel.request_stop();
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Расшифровка отменена");
  // Every started request saw the abort before the phase returned.
  EXPECT_EQ(p.recognizer->abandoned(), 4u);
  // The two chunks still waiting for a place must not start once the stop is requested.
  EXPECT_EQ(p.recognizer->started().size(), 4u);
}

// A track whose reads wait until the test lets them end.
class HeldSource final : public AudioSource {
 public:
  std::uint64_t len() const override { return 16000 * 10; }
  Result<Samples, std::string> read_range(std::uint64_t, std::uint64_t count) const override {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so wait_reading() returns while the read is still held.
    ++reading_;
    changed_.notify_all();
    // Takes no stop token: only release() ends the read, which is what makes it outlast the
    // cancellation.
    changed_.wait(lock, [&] { return released_; });
    --reading_;
    return Samples(count, 1);
  }
  bool wait_reading() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reading_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int reading() const {
    std::lock_guard lock(mutex_);
    return reading_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int reading_ = 0;
  bool released_ = false;
};

// The job deletes a track's temporary copy right after the phase: a read of
// it still under way when the phase ends would find it gone.
TEST(RecognizeChunks, ACancelledPhaseEndsOnlyAfterTheReadsUnderWay) {
  Phase p;
  auto source = std::make_shared<HeldSource>();
  auto run =
      p.start({{Speaker::others(), source, 0, 16000}, {Speaker::others(), source, 1000, 16000}});
  ASSERT_TRUE(source->wait_reading());
  p.cancel.request_stop();
  // Still running 200 ms after the stop, because a held read has not returned.
  EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout);
  source->release();
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Расшифровка отменена");
  EXPECT_EQ(source->reading(), 0);
  EXPECT_TRUE(p.recognizer->started().empty());  // the reads' results were dropped
}

TEST(RecognizeChunks, ATaskThatFaultsAbortsThePhase) {
  Phase p;
  // Just the middle chunk throws. Unlike an error answer, which becomes a placeholder, an
  // exception fails the whole phase, and with a fixed text instead of the exception's own.
  p.recognizer->script(10, Script::faulty());
  auto result = p.start(chunk_jobs(3)).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "задача распознавания упала");
}

struct TaskCase {
  const char* name;
  std::vector<Answer> answers;
  bool fail_read;
  // Requests the recognizer should see; 0 when the audio could not be read.
  std::size_t attempts;
  Answer expected;
};

TEST(RecognizeChunk, OneRetryAfterThePause) {
  const std::vector<RecognizedSegment> seg{{"да", 0, 100}};
  const TaskCase cases[] = {
      {"succeeds at once", {seg}, false, 1, seg},
      {"fails once, then succeeds", {err(std::string("a")), seg}, false, 2, seg},
      {"fails twice: the second text",
       {err(std::string("a")), err(std::string("b"))},
       false,
       2,
       err(std::string("b"))},
      {"an empty answer is a recognised chunk",
       {std::vector<RecognizedSegment>{}},
       false,
       1,
       std::vector<RecognizedSegment>{}},
      {"a failed read sends nothing",
       {seg},
       true,
       0,
       err(std::string("не читается звук: Input/output error"))},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    auto recognizer = std::make_shared<ScriptedRecognizer>();
    // The job below starts at 3000 ms, so its first sample, and with it the mark, is 3.
    recognizer->script(3, Script::answer(c.answers));
    auto source = std::make_shared<MarkedSource>(16000 * 10);
    source->fail_reads = c.fail_read;
    const auto pause = 300ms;
    const auto began = std::chrono::steady_clock::now();
    // The index 7 is arbitrary and must come back unchanged. The empty stop token can never be
    // triggered, so no case ends by cancellation.
    ChunkOutcome out =
        recognize_chunk(runtime, {Speaker::me(), source, 3000, 16000}, 7, recognizer, pause, {});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(out.index, 7u) << c.name;
    EXPECT_EQ(out.start_ms, 3000u) << c.name;
    // A failed read gives 0 here and, by the time check below, no pause either: the retry covers
    // the request, not the read.
    EXPECT_EQ(recognizer->attempts(3), c.attempts) << c.name;
    ASSERT_EQ(out.result.ok(), c.expected.ok()) << c.name;
    if (c.expected) {
      EXPECT_EQ(out.result.value(), c.expected.value()) << c.name;
    } else {
      EXPECT_EQ(out.result.error(), c.expected.error()) << c.name;
    }
    // The pause comes only after a failed first attempt.
    EXPECT_EQ(took >= pause, c.attempts == 2) << c.name;
  }
}

}  // namespace
}  // namespace dazo
