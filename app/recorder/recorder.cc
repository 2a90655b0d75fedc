#include "app/recorder/recorder.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/store/records.h"
#include "core/json.h"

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
// A stop padded beyond this (a day) would be a clock gone wrong.
constexpr std::uint64_t kMaxTrackSamples = std::uint64_t{24} * 3600 * kSampleRate;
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
  // When the stop was asked for (0: not yet): the tracks end their files there.
  std::atomic<Clock::rep> stop_at = 0;
  EventPump pump;
  RecorderOptions options;

  void raise_position(std::uint64_t ms) {
    std::uint64_t seen = position_ms.load();
    while (seen < ms && !position_ms.compare_exchange_weak(seen, ms)) {
    }
  }

  // The paused stretches, as samples of the recording's timeline from its
  // start: [from, to), to open while paused. Set when the pause is asked
  // for, not when a track notices it, since what the source delivers next
  // was captured earlier.
  struct Stretch {
    std::int64_t from, to;
  };
  void note_pause(bool on) {
    if (!options.start_at) return;
    const std::int64_t at = samples_since_start(options.now());
    std::lock_guard lock(pauses_mutex);
    const bool open = !pauses.empty() && pauses.back().to == kOpen;
    if (on && !open) pauses.push_back({at, kOpen});
    if (!on && open) pauses.back().to = std::max(at, pauses.back().from);
  }
  std::vector<Stretch> pause_stretches() {
    std::lock_guard lock(pauses_mutex);
    return pauses;
  }
  std::int64_t samples_since_start(Clock::time_point t) const {
    const auto us = duration_cast<std::chrono::microseconds>(t - *options.start_at).count();
    return us * static_cast<std::int64_t>(kSampleRate) / 1'000'000;
  }

  static constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::max();
  std::mutex pauses_mutex;
  std::vector<Stretch> pauses;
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
      : track_(track),
        writer_(writer),
        shared_(shared),
        now_(shared.options.now),
        timeline_(writer.has_value() && shared.options.start_at.has_value()) {
    struct stat st {};
    if (track_.path && ::stat(track_.path->c_str(), &st) == 0) file_id_ = {st.st_dev, st.st_ino};
  }

  void run() {
    const auto start = now_();
    level_at_ = header_at_ = silence_at_ = start;
    for (;;) {
      if (shared_.stop.load()) {
        // Without a timeline (the audio check) the stop is at once. A
        // recording first takes what the source still holds of the time
        // before the stop, so that no track ends short.
        if (!timeline_) return;
        if (covered() || ++draining_ > kMaxDrainBlocks) {
          (void)pad_to_stop();
          return;
        }
      }
      auto block = track_.source->next_block();
      if (!block) {
        if (block.error().kind() != CaptureError::Kind::Ended) {
          post(Event::track_failed(track_.speaker, block.error().text()));
        }
        return;
      }
      const bool paused = shared_.paused.load();
      if (paused && !timeline_) {
        silence_at_ = now_();
        continue;
      }
      if (!block->empty()) {
        if (writer_ && !write(*block)) return;
        if (!paused) level_buffer_.insert(level_buffer_.end(), block->begin(), block->end());
      }
      if (paused) {
        silence_at_ = now_();
        continue;
      }
      if (draining_ == 0 && now_() - level_at_ >= kLevelWindow) measure();
    }
  }

  std::uint64_t file_ms() const { return writer_ ? writer_->samples() / 16 : 0; }

  void post(Event e) { shared_.pump.post(std::move(e)); }

 private:
  // The blocks a stopping track waits for the time before the stop, at
  // most: a source that holds nothing more is padded.
  static constexpr int kMaxDrainBlocks = 30;

  bool write(const Samples& block) {
    if (timeline_) {
      if (!place(block)) return false;
    } else if (!writer_->append(block)) {
      return fail_write();
    }
    if (now_() - header_at_ >= kHeaderRefresh) {
      (void)writer_->finalize();
      header_at_ = now_();
      // A file unlinked under the recording (its meeting folder removed)
      // would take the rest of the meeting with it unseen until the stop.
      if (!still_linked()) {
        post(Event::track_failed(track_.speaker, std::string(kFileGone)));
        return false;
      }
    }
    return true;
  }

  bool still_linked() const {
    if (!file_id_) return true;
    struct stat st {};
    return ::stat(track_.path->c_str(), &st) == 0 && st.st_dev == file_id_->first &&
           st.st_ino == file_id_->second;
  }

  // Puts the block on the recording's timeline: sample n of the source was
  // captured at its first sample's instant plus n / 16 kHz. Samples from
  // before the start, from paused stretches and from after the stop are
  // left out; a source that began late gets silence in front.
  bool place(const Samples& block) {
    if (!first_) {
      auto first = track_.source->first_sample_at();
      if (!first)
        first = now_() - std::chrono::microseconds(block.size() * 1'000'000 / kSampleRate);
      const auto offset = shared_.samples_since_start(*first);
      const auto bound = static_cast<std::int64_t>(kMaxAlignSamples);
      first_ = std::clamp(offset, -bound, bound);
    }
    const std::int64_t base = *first_ + received_;
    received_ += static_cast<std::int64_t>(block.size());
    const auto stop_rep = shared_.stop_at.load();
    const std::int64_t end =
        stop_rep == 0 ? Shared::kOpen
                      : shared_.samples_since_start(Clock::time_point(Clock::duration(stop_rep)));
    const auto pauses = shared_.pause_stretches();
    const auto n = static_cast<std::int64_t>(block.size());
    for (std::int64_t i = 0; i < n;) {
      const std::int64_t at = base + i;
      if (at < 0) {
        i += std::min(n - i, -at);
        continue;
      }
      if (at >= end) break;
      std::int64_t cut = end, paused_before = 0;
      bool in_pause = false;
      for (const auto& p : pauses) {
        if (at >= p.to) {
          paused_before += p.to - p.from;
        } else if (at >= p.from) {
          i += std::min(n - i, p.to - at);
          in_pause = true;
          break;
        } else {
          cut = std::min(cut, p.from);
          break;
        }
      }
      if (in_pause) continue;
      const std::int64_t run = std::min(n - i, cut - at);
      if (!put(at - paused_before, std::span(block).subspan(static_cast<std::size_t>(i),
                                                            static_cast<std::size_t>(run)))) {
        return false;
      }
      i += run;
    }
    return true;
  }

  // Writes samples that belong at file position pos.
  bool put(std::int64_t pos, std::span<const std::int16_t> samples) {
    const auto have = static_cast<std::int64_t>(writer_->samples());
    if (pos > have && !pad(static_cast<std::uint64_t>(pos - have))) return false;
    if (pos < have) {
      const auto overlap =
          std::min<std::size_t>(samples.size(), static_cast<std::size_t>(have - pos));
      samples = samples.subspan(overlap);
    }
    if (samples.empty()) return true;
    if (!writer_->append(samples)) return fail_write();
    return true;
  }

  bool pad(std::uint64_t n) {
    const Samples zeros(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxAlignSamples)), 0);
    for (std::uint64_t left = n; left > 0;) {
      const auto k = std::min<std::uint64_t>(left, zeros.size());
      if (!writer_->append(std::span(zeros).first(static_cast<std::size_t>(k))))
        return fail_write();
      left -= k;
    }
    return true;
  }

  // The source has delivered up to the stop.
  bool covered() const {
    const auto stop_rep = shared_.stop_at.load();
    if (!first_ || stop_rep == 0) return false;
    return *first_ + received_ >=
           shared_.samples_since_start(Clock::time_point(Clock::duration(stop_rep)));
  }

  // The track ends where the recording did, silence for what the source
  // never delivered.
  bool pad_to_stop() {
    const auto stop_rep = shared_.stop_at.load();
    if (stop_rep == 0) return true;
    const std::int64_t end =
        shared_.samples_since_start(Clock::time_point(Clock::duration(stop_rep)));
    std::int64_t paused = 0;
    for (const auto& p : shared_.pause_stretches()) {
      if (p.from >= end) break;
      paused += std::min(p.to, end) - p.from;
    }
    const std::int64_t length = std::min(end - paused, static_cast<std::int64_t>(kMaxTrackSamples));
    const auto have = static_cast<std::int64_t>(writer_->samples());
    return length <= have || pad(static_cast<std::uint64_t>(length - have));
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
  const bool timeline_;  // a recording's file: samples go where they were captured
  std::optional<std::pair<dev_t, ino_t>> file_id_;  // what the path named at the start
  std::optional<std::int64_t> first_;               // the source's first sample on the timeline
  std::int64_t received_ = 0;                       // samples the source delivered
  int draining_ = 0;                                // blocks taken since the stop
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

void LiveRecorder::set_paused(bool paused) {
  shared_->note_pause(paused);
  shared_->paused.store(paused);
}
bool LiveRecorder::paused() const { return shared_->paused.load(); }
std::uint64_t LiveRecorder::position_ms() const { return shared_->position_ms.load(); }

std::vector<RecordedTrack> LiveRecorder::stop() {
  std::vector<RecordedTrack> out;
  if (stopped_) return out;
  stopped_ = true;
  const auto at = shared_->options.now().time_since_epoch().count();
  shared_->stop_at.store(at == 0 ? 1 : at);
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
