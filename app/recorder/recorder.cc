#include "app/recorder/recorder.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/json.h"
#include "app/store/records.h"

namespace dazo {
namespace {

using Clock = CaptureClock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr milliseconds kLevelWindow{200};
constexpr std::chrono::seconds kHeaderRefresh{5};
constexpr float kVoiceThreshold = -60.0f;
constexpr float kSilenceDbfs = -90.0f;
// More would be a clock gone wrong, not a late source.
constexpr std::uint64_t kMaxAlignSamples = 10 * kSampleRate;
// Events waiting for a receiver that does not take them: beyond this, levels
// are dropped (the others are rare and matter).
constexpr std::size_t kMaxQueuedEvents = 1024;

void set_thread_name(const std::string& name) {
  // Best effort: a name that does not fit leaves the inherited one.
  (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

std::string thread_error_text(const std::system_error& e) { return e.code().message(); }

void write_event_data(const Event& e, json::Writer& w) {
  w.begin_object();
  switch (e.kind) {
    case Event::Kind::Level:
      w.key("dbfs").double_number(static_cast<double>(e.dbfs));
      w.key("ms").unsigned_number(e.ms);
      break;
    case Event::Kind::TrackFailed:
      w.key("error").string(e.error);
      break;
    case Event::Kind::Silent:
      w.key("seconds").unsigned_number(e.seconds);
      break;
    case Event::Kind::Heard:
      break;
  }
  w.key("speaker");
  serialize_speaker(e.speaker, w);
  w.end_object();
}

std::string_view kind_name(Event::Kind k) {
  switch (k) {
    case Event::Kind::Level:
      return "level";
    case Event::Kind::TrackFailed:
      return "track_failed";
    case Event::Kind::Silent:
      return "silent";
    case Event::Kind::Heard:
      return "heard";
  }
  return "level";
}

// Hands events to the sink on its own thread, in the order they came.
class EventPump {
 public:
  explicit EventPump(EventSink sink) : sink_(std::move(sink)) {}
  ~EventPump() { finish(); }

  Result<void, std::string> start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return err(thread_error_text(e));
    }
    return {};
  }

  void post(Event e) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueuedEvents && e.kind == Event::Kind::Level) return;
      queue_.push_back(std::move(e));
    }
    wake_.notify_one();
  }

  // Delivers what is queued, then ends the thread.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    set_thread_name("dazo-events");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Event e = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        if (sink_) sink_(std::move(e));
      } catch (...) {
        // A receiver's fault is its own; the recording goes on.
      }
      lock.lock();
    }
  }

  EventSink sink_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> queue_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

struct LiveRecorder::Shared {
  explicit Shared(EventSink sink, RecorderOptions opts)
      : pump(std::move(sink)), options(std::move(opts)) {}
  std::atomic<bool> stop = false;
  std::atomic<bool> paused = false;
  std::atomic<std::uint64_t> position_ms = 0;
  EventPump pump;
  RecorderOptions options;

  void raise_position(std::uint64_t ms) {
    std::uint64_t seen = position_ms.load();
    while (seen < ms && !position_ms.compare_exchange_weak(seen, ms)) {
    }
  }
};

struct LiveRecorder::Thread {
  Speaker speaker;
  std::thread thread;
  std::optional<RecordedTrack> result;  // written by the thread before it ends
};

namespace {

using Shared = LiveRecorder::Shared;

class TrackLoop {
 public:
  TrackLoop(Track& track, std::optional<WavWriter>& writer, Shared& shared)
      : track_(track), writer_(writer), shared_(shared), now_(shared.options.now) {}

  void run() {
    const auto start = now_();
    level_at_ = header_at_ = silence_at_ = start;
    while (!shared_.stop.load()) {
      auto block = track_.source->next_block();
      if (!block) {
        if (block.error().kind() != CaptureError::Kind::Ended) {
          post(Event::track_failed(track_.speaker, block.error().text()));
        }
        return;
      }
      if (shared_.paused.load()) {
        silence_at_ = now_();
        continue;
      }
      if (!block->empty()) {
        if (writer_ && !write(*block)) return;
        level_buffer_.insert(level_buffer_.end(), block->begin(), block->end());
      }
      if (now_() - level_at_ >= kLevelWindow) measure();
    }
  }

  std::uint64_t file_ms() const { return writer_ ? writer_->samples() / 16 : 0; }

  void post(Event e) { shared_.pump.post(std::move(e)); }

 private:
  // Puts the first sample where it belongs on the recording's timeline.
  void align(Samples& block) {
    aligned_ = true;
    const auto& start_at = shared_.options.start_at;
    if (!start_at) return;
    auto first = track_.source->first_sample_at();
    if (!first) {
      first = now_() - std::chrono::microseconds(block.size() * 1'000'000 / kSampleRate);
    }
    const auto offset = duration_cast<std::chrono::microseconds>(*first - *start_at).count();
    const auto samples =
        static_cast<std::uint64_t>(offset < 0 ? -offset : offset) * kSampleRate / 1'000'000;
    const std::uint64_t n = std::min(samples, kMaxAlignSamples);
    if (offset > 0) {
      pad_ = n;
    } else {
      drop_ = n;
    }
  }

  bool write(Samples& block) {
    if (!aligned_) align(block);
    if (drop_ > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(drop_, block.size());
      block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
      drop_ -= n;
      if (block.empty()) return true;
    }
    if (pad_ > 0) {
      Samples zeros(pad_, 0);
      pad_ = 0;
      if (!writer_->append(zeros)) return fail_write();
    }
    if (!writer_->append(block)) return fail_write();
    if (now_() - header_at_ >= kHeaderRefresh) {
      (void)writer_->finalize();
      header_at_ = now_();
    }
    return true;
  }

  bool fail_write() {
    post(Event::track_failed(track_.speaker, std::string(kWriteFailed)));
    return false;
  }

  void measure() {
    const float dbfs = level_buffer_.empty() ? kSilenceDbfs : level_dbfs(level_buffer_);
    const std::uint64_t ms = file_ms();
    shared_.raise_position(ms);
    post(Event::level(track_.speaker, dbfs, ms));
    const auto now = now_();
    if (dbfs > kVoiceThreshold) {
      silence_at_ = now;
      if (silent_) post(Event::heard(track_.speaker));
      silent_ = false;
    } else if (!silent_ && now - silence_at_ >= shared_.options.silence) {
      const auto seconds = duration_cast<std::chrono::seconds>(now - silence_at_).count();
      post(Event::silent(track_.speaker, static_cast<std::uint64_t>(seconds)));
      silent_ = true;
    }
    level_buffer_.clear();
    level_at_ = now_();
  }

  Track& track_;
  std::optional<WavWriter>& writer_;
  Shared& shared_;
  std::function<Clock::time_point()> now_;
  Clock::time_point level_at_, header_at_, silence_at_;
  Samples level_buffer_;
  bool silent_ = false;
  bool aligned_ = false;
  std::uint64_t pad_ = 0;
  std::uint64_t drop_ = 0;
};

std::optional<RecordedTrack> track_body(Track track, std::optional<WavWriter> writer,
                                        Shared& shared) {
  const Speaker speaker = track.speaker;
  const auto path = track.path;
  try {
    TrackLoop loop(track, writer, shared);
    loop.run();
    loop.post(Event::level(speaker, kSilenceDbfs, loop.file_ms()));
    std::optional<RecordedTrack> out;
    if (writer) {
      (void)writer->finalize();
      out = RecordedTrack{speaker, writer->samples() / 16};
      writer.reset();
    }
    track.source.reset();
    return out;
  } catch (...) {
    // An internal fault: the file is still the track's, with a header the
    // writer's destruction brought up to date, so it stays listed.
    writer.reset();
    track.source.reset();
    std::optional<RecordedTrack> out;
    if (path) {
      auto wav = open_wav(*path);
      out = RecordedTrack{speaker, wav ? wav->samples() / 16 : 0};
    }
    shared.pump.post(Event::level(speaker, kSilenceDbfs, out ? out->duration_ms : 0));
    return out;
  }
}

}  // namespace

std::string recorder_payload(std::string_view meeting_id, const Event& e) {
  json::Writer w;
  w.begin_object();
  w.key("event").begin_object();
  w.key("data");
  write_event_data(e, w);
  w.key("kind").string(kind_name(e.kind));
  w.end_object();
  w.key("meeting_id").string(meeting_id);
  w.end_object();
  return w.take();
}

EventSink emit_recorder_event(App app, std::string meeting_id) {
  return [app = std::move(app), id = std::move(meeting_id)](Event e) {
    if (app) (void)app->emit_event(kRecorderEvent, recorder_payload(id, e));
  };
}

EventSink emit_check_event(App app) { return emit_recorder_event(std::move(app), ""); }

std::string track_file_name(const Speaker& s) {
  switch (s.kind) {
    case Speaker::Kind::Me:
      return "me.wav";
    case Speaker::Kind::Others:
      return "others.wav";
    default:
      return "audio.wav";
  }
}

std::string track_thread_name(const Speaker& s) {
  std::string file = track_file_name(s);
  return "dazo-trk-" + file.substr(0, file.size() - 4);
}

Result<std::unique_ptr<LiveRecorder>, std::string> start_recorder(std::vector<Track> tracks,
                                                                  EventSink sink,
                                                                  RecorderOptions options) {
  std::unique_ptr<LiveRecorder> recorder(new LiveRecorder());
  recorder->shared_ = std::make_shared<LiveRecorder::Shared>(std::move(sink), std::move(options));
  if (auto r = recorder->shared_->pump.start(); !r) return err(std::move(r).error());

  for (auto& track : tracks) {
    std::optional<WavWriter> writer;
    if (track.path) {
      auto created = WavWriter::create(*track.path);
      if (!created) {
        // The destructor stops what runs; the tracks left go with the list.
        return err(track.path->string() + ": " + created.error());
      }
      writer.emplace(std::move(created).value());
    }
    auto thread = std::make_unique<LiveRecorder::Thread>();
    thread->speaker = track.speaker;
    auto* slot = thread.get();
    Shared* shared = recorder->shared_.get();
    try {
      slot->thread = std::thread([slot, shared, name = track_thread_name(track.speaker),
                                  t = std::move(track), w = std::move(writer)]() mutable {
        set_thread_name(name);
        slot->result = track_body(std::move(t), std::move(w), *shared);
      });
    } catch (const std::system_error& e) {
      return err(thread_error_text(e));
    }
    recorder->threads_.push_back(std::move(thread));
  }
  return recorder;
}

void LiveRecorder::set_paused(bool paused) { shared_->paused.store(paused); }
bool LiveRecorder::paused() const { return shared_->paused.load(); }
std::uint64_t LiveRecorder::position_ms() const { return shared_->position_ms.load(); }

std::vector<RecordedTrack> LiveRecorder::stop() {
  std::vector<RecordedTrack> out;
  if (stopped_) return out;
  stopped_ = true;
  shared_->stop.store(true);
  for (auto& t : threads_) {
    if (t->thread.joinable()) t->thread.join();
    if (t->result) out.push_back(*t->result);
  }
  shared_->pump.finish();
  return out;
}

LiveRecorder::~LiveRecorder() {
  if (shared_) (void)stop();
}

}  // namespace dazo
