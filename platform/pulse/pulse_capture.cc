#include "platform/pulse/pulse_capture.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace dazo {
namespace {

using Clock = CaptureClock;
using std::chrono::milliseconds;

constexpr milliseconds kCycle{100};      // the longest a stop waits
constexpr milliseconds kBlockWait{50};   // next_block's wait for a first message
constexpr milliseconds kFragment{30};    // asked of the server per delivery
constexpr milliseconds kWake{100};       // how often the thread takes what has come
constexpr milliseconds kTimingWait{20};  // for the server's answer on the stream's timing
// The server's timing and the samples counted may disagree by this much
// before the stream is put back on the clock (silence in a gap, samples
// dropped where it ran ahead): more than the timing's own jitter.
constexpr std::int64_t kSlackSamples = kSampleRate * 30 / 1000;
constexpr const char* kNoOutputText = "нет устройства вывода звука";
constexpr const char* kNoInputText = "нет устройства записи звука";
constexpr const char* kStoppedText = "поток захвата остановился";
constexpr const char* kNoStartText = "поток захвата не запустился";

enum class Which { Microphone, System };

CaptureError wrap(Which which, std::string text) {
  return which == Which::Microphone ? CaptureError::microphone(std::move(text))
                                    : CaptureError::system(std::move(text));
}

std::string timeout_text(milliseconds limit) {
  return "сервер звука не ответил за " + std::to_string((limit.count() + 999) / 1000) + " с";
}

// The capture thread's side and the consumer's side of one source.
struct Shared {
  std::atomic<bool> stop = false;
  std::atomic<Clock::rep> first_sample = 0;  // 0: not yet known

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::optional<std::string>> started;  // none yet; then success or why not
  std::deque<std::variant<Samples, std::string>> blocks;
  bool ended = false;  // the thread left its loop; nothing more will come

  void start_result(std::optional<std::string> error) {
    {
      std::lock_guard lock(mutex);
      if (!started) started.emplace(std::move(error));
    }
    changed.notify_all();
  }
  void send(std::variant<Samples, std::string> message) {
    {
      std::lock_guard lock(mutex);
      blocks.push_back(std::move(message));
    }
    changed.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
      if (!started) started.emplace(std::string(kNoStartText));
    }
    changed.notify_all();
  }
};

// One thread's connection: mainloop, context, stream. Everything here runs
// on the capture thread.
class Session {
 public:
  Session(Which which, const PulseCaptureOptions& options, Shared& shared)
      : which_(which), options_(options), shared_(shared) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    drop_stream();
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  // Connected and streaming, or why not.
  std::optional<std::string> open() {
    deadline_ = Clock::now() + options_.open_timeout;
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return std::string("не удалось создать цикл событий PulseAudio");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Zandrik Dazo");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.zandrik.dazo");
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Zandrik Dazo", props);
    pa_proplist_free(props);
    if (context_ == nullptr) return std::string("не удалось создать соединение PulseAudio");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return context_error();
    }
    if (auto e = wait_until([&] {
          auto s = pa_context_get_state(context_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        })) {
      return e;
    }
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return context_error();

    std::string device;
    if (which_ == Which::System) {
      auto sink = default_sink();
      if (!sink) return std::move(sink).error();
      device = *sink + ".monitor";
    }
    // The user's devices change while a meeting runs (headphones plugged
    // in): the server's notices bring the stream after the default.
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* user) {
          static_cast<Session*>(user)->reroute_ = true;
        },
        this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
    if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) {
      pa_operation_unref(op);
    }

    std::optional<std::string> first;
    if (!options_.fallback_only) {
      first = start_stream(device, false);
      if (!first) return on_a_microphone();
      drop_stream();
    }
    auto second = start_stream(device, true);
    if (!second) return on_a_microphone();
    if (!first) return second;
    return *first + "; запасной формат: " + *second;
  }

  // Until stop, or a failure (returned). The server sends a fragment at a
  // time; waking for each would cost more than everything else a recording
  // does, so the thread sleeps and then takes all that has come meanwhile
  // (the server queues it).
  std::optional<std::string> run() {
    auto next = Clock::now();
    while (!shared_.stop.load()) {
      next += kWake;
      std::this_thread::sleep_until(next);
      const auto now = Clock::now();
      if (now > next + kWake) next = now;  // late after a stall: no burst of catch-up cycles
      if (auto e = drain()) return e;
      if (failure_) return failure_;
      if (pa_stream_get_state(stream_) != PA_STREAM_READY) return stream_error();
      if (reroute_ && !routing_) ask_route();
      if (!pending_.empty()) {
        if (auto e = refresh_timing()) return e;
      }
      deliver();
    }
    return std::nullopt;
  }

 private:
  std::string context_error() const {
    int code = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    return pa_strerror(code);
  }
  std::string stream_error() const {
    auto s = pa_context_get_state(context_);
    if (!PA_CONTEXT_IS_GOOD(s)) return context_error();
    int code = pa_context_errno(context_);
    return code != 0 ? pa_strerror(code) : std::string("поток записи закрыт сервером");
  }

  // Dispatches what is ready without waiting, until a few rounds bring no
  // new samples (the library keeps a deferred event of its own enabled, so
  // "nothing dispatched" does not come while the stream runs).
  std::optional<std::string> drain() {
    int quiet_rounds = 0;
    for (int i = 0; i < 256 && quiet_rounds < 3; ++i) {
      const std::uint64_t before = received_;
      int dispatched = 0;
      if (pa_mainloop_prepare(loop_, 0) < 0 || pa_mainloop_poll(loop_) < 0 ||
          (dispatched = pa_mainloop_dispatch(loop_)) < 0) {
        return std::string("цикл событий PulseAudio прервался");
      }
      if (dispatched == 0) break;
      quiet_rounds = received_ == before ? quiet_rounds + 1 : 0;
    }
    return std::nullopt;
  }

  // One mainloop cycle of at most kCycle.
  std::optional<std::string> iterate() {
    if (pa_mainloop_prepare(loop_, static_cast<int>(kCycle.count() * 1000)) < 0 ||
        pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
      return std::string("цикл событий PulseAudio прервался");
    }
    return std::nullopt;
  }

  template <class Done>
  std::optional<std::string> wait_until(Done done) {
    while (!done()) {
      if (shared_.stop.load()) return std::string(kStoppedText);
      if (Clock::now() >= deadline_) return timeout_text(options_.open_timeout);
      if (auto e = iterate()) return e;
    }
    return std::nullopt;
  }

  // The default source of a machine without a microphone is a monitor: the
  // computer's sound, which is not the user's track.
  std::optional<std::string> on_a_microphone() {
    if (which_ == Which::System) return std::nullopt;
    struct Lookup {
      bool done = false, monitor = false;
    } lookup;
    pa_operation* op = pa_context_get_source_info_by_index(
        context_, pa_stream_get_device_index(stream_),
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* l = static_cast<Lookup*>(user);
          if (eol == 0 && info != nullptr) l->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
          if (eol != 0) l->done = true;
        },
        &lookup);
    if (op == nullptr) return context_error();
    auto e = wait_until(
        [&] { return lookup.done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); });
    pa_operation_cancel(op);
    pa_operation_unref(op);
    if (e) return e;
    if (lookup.monitor) return std::string(kNoInputText);
    return std::nullopt;
  }

  Result<std::string, std::string> default_sink() {
    struct Lookup {
      bool done = false;
      std::string sink;
    } lookup;
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* l = static_cast<Lookup*>(user);
          if (info != nullptr && info->default_sink_name != nullptr) {
            l->sink = info->default_sink_name;
          }
          l->done = true;
        },
        &lookup);
    if (op == nullptr) return err(context_error());
    auto e = wait_until(
        [&] { return lookup.done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); });
    pa_operation_cancel(op);
    pa_operation_unref(op);
    if (e) return err(std::move(*e));
    if (!lookup.done) return err(context_error());
    if (lookup.sink.empty()) return err(std::string("нет устройства вывода звука"));
    return lookup.sink;
  }

  std::optional<std::string> start_stream(const std::string& device, bool fallback) {
    pa_sample_spec spec{};
    if (fallback) {
      spec = {PA_SAMPLE_FLOAT32LE, 48000, 2};
      converter_.emplace(2, 48000);
    } else {
      spec = {PA_SAMPLE_S16LE, kSampleRate, 1};
      converter_.reset();
    }
    const char* name = which_ == Which::Microphone ? "Микрофон" : "Звук компьютера";
    stream_ = pa_stream_new(context_, name, &spec, nullptr);
    if (stream_ == nullptr) return context_error();
    pa_stream_set_read_callback(
        stream_, [](pa_stream*, std::size_t, void* user) { static_cast<Session*>(user)->read(); },
        this);
    pa_stream_set_moved_callback(
        stream_, [](pa_stream*, void* user) { static_cast<Session*>(user)->moved(); }, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(kFragment.count()) * 1000, &spec));
    // A small fragment, and the device's latency made to follow it: an idle
    // output otherwise renders its monitor in bursts of seconds, which the
    // stop would cut off. The thread still wakes only every kWake.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, device.empty() ? nullptr : device.c_str(), &attr, flags) <
        0) {
      return context_error();
    }
    if (auto e = wait_until([&] {
          auto s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        })) {
      return e;
    }
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return stream_error();
    const char* on = pa_stream_get_device_name(stream_);
    target_ = on != nullptr ? on : "";
    return std::nullopt;
  }

  void drop_stream() {
    if (stream_ == nullptr) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  void read() {
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        failure_ = context_error();
        return;
      }
      if (bytes == 0) return;  // nothing buffered
      // Sound of a device that is not the user's (the server rescued the
      // stream onto whatever was left) is not this track's: the stretch
      // becomes silence on the clock once the stream is where it belongs.
      if (on_route_) {
        if (data == nullptr) {
          // A hole in the stream: that stretch was silence.
          const std::size_t frame = pa_frame_size(pa_stream_get_sample_spec(stream_));
          append_silence(bytes / frame);
        } else {
          append(static_cast<const std::byte*>(data), bytes);
        }
      }
      received_ += bytes;
      pa_stream_drop(stream_);
    }
  }

  // Hands what was read to the track, kept on the clock: sample n of the
  // source was captured at its first sample's instant plus n / 16 kHz. The
  // server tells when the newest sample read was captured (or played, for a
  // monitor); where the count and the server part (the stream was moved,
  // the device stalled) the gap is filled with silence, or what overlaps is
  // dropped, so the track never jumps.
  void deliver() {
    const auto now = Clock::now();
    if (pending_.empty()) return;
    if (!pending_since_) pending_since_ = now;
    pa_usec_t latency = 0;
    int negative = 0;
    const bool timed = timing_at_ && pa_stream_get_latency(stream_, &latency, &negative) == 0;
    // The first samples wait for the server's timing, but not for a server
    // that never gives it.
    if (!timed && !origin_ && now - *pending_since_ < kWake * 10) return;
    const auto age = std::chrono::microseconds(static_cast<std::int64_t>(latency));
    const auto end = timed ? (negative != 0 ? *timing_at_ + age : *timing_at_ - age) : now;
    if (!origin_) {
      origin_ = end - span_of(pending_.size());
      auto rep = origin_->time_since_epoch().count();
      shared_.first_sample.store(rep == 0 ? 1 : rep);
    } else if (timed) {
      const auto expected =
          std::chrono::duration_cast<std::chrono::microseconds>(end - *origin_).count() *
          kSampleRate / 1'000'000;
      const auto have = static_cast<std::int64_t>(sent_ + pending_.size());
      const std::int64_t behind = expected - have;
      if (behind > kSlackSamples) {
        pending_.insert(pending_.begin(), static_cast<std::size_t>(behind), 0);
      } else if (-behind > kSlackSamples) {
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(-behind), pending_.size());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
    pending_since_.reset();
    if (pending_.empty()) return;
    sent_ += pending_.size();
    shared_.send(std::move(pending_));
    pending_ = Samples();
  }

  // Asks the server where the stream is now and waits for the answer: the
  // timing is only as good as the time between the answer and its reading.
  std::optional<std::string> refresh_timing() {
    struct Answer {
      bool done = false, ok = false;
    } answer;
    timing_at_.reset();
    pa_operation* op = pa_stream_update_timing_info(
        stream_,
        [](pa_stream*, int success, void* user) {
          auto* a = static_cast<Answer*>(user);
          a->done = true;
          a->ok = success != 0;
        },
        &answer);
    if (op == nullptr) return std::nullopt;  // delivered untimed
    const auto limit = Clock::now() + kTimingWait;
    while (!answer.done && Clock::now() < limit) {
      if (pa_mainloop_prepare(loop_, static_cast<int>(kTimingWait.count() * 1000)) < 0 ||
          pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return std::string("цикл событий PulseAudio прервался");
      }
    }
    if (!answer.done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (answer.ok) timing_at_ = Clock::now();
    return std::nullopt;
  }

  static Clock::duration span_of(std::size_t samples) {
    return std::chrono::microseconds(static_cast<std::int64_t>(samples) * 1'000'000 / kSampleRate);
  }

  // Where the stream should be now: the default sink's monitor for the
  // computer's sound, the default source for the microphone (a monitor is
  // no microphone). Asked after every notice of the server's devices.
  void ask_route() {
    reroute_ = false;
    routing_ = true;
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* self = static_cast<Session*>(user);
          if (info == nullptr) {
            self->finish_route(self->context_error());
            return;
          }
          const char* name =
              self->which_ == Which::System ? info->default_sink_name : info->default_source_name;
          self->route_to(name != nullptr ? name : "");
        },
        this);
    if (op == nullptr) {
      failure_ = context_error();
      return;
    }
    pa_operation_unref(op);
  }

  void route_to(const std::string& name) {
    if (name.empty()) {
      finish_route(which_ == Which::System ? kNoOutputText : kNoInputText);
      return;
    }
    if (which_ == Which::System) {
      move_to(name + ".monitor");
      return;
    }
    source_found_ = false;
    pa_operation* op = pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* self = static_cast<Session*>(user);
          if (eol != 0 || info == nullptr) {
            if (!self->source_found_) self->finish_route(kNoInputText);  // gone meanwhile
            return;
          }
          self->source_found_ = true;
          if (info->monitor_of_sink != PA_INVALID_INDEX) {
            self->finish_route(kNoInputText);
          } else {
            self->move_to(info->name);
          }
        },
        this);
    if (op == nullptr) {
      finish_route(context_error());
      return;
    }
    pa_operation_unref(op);
  }

  void move_to(const std::string& device) {
    target_ = device;
    const char* now_on = pa_stream_get_device_name(stream_);
    if (now_on != nullptr && device == now_on) {
      finish_route(std::nullopt);
      return;
    }
    on_route_ = false;
    pa_operation* op = pa_context_move_source_output_by_name(
        context_, pa_stream_get_index(stream_), device.c_str(),
        [](pa_context*, int success, void* user) {
          auto* self = static_cast<Session*>(user);
          // A device gone again before the move: look again.
          if (success == 0) self->reroute_ = true;
          self->routing_ = false;
        },
        this);
    if (op == nullptr) {
      finish_route(context_error());
      return;
    }
    pa_operation_unref(op);
  }

  void finish_route(std::optional<std::string> failure) {
    routing_ = false;
    if (failure) {
      failure_ = std::move(failure);
      return;
    }
    on_route_ = true;
  }

  // The server moved the stream: its own rescue of a stream whose device
  // went away, or the move asked for above.
  void moved() {
    const char* now_on = pa_stream_get_device_name(stream_);
    on_route_ = now_on != nullptr && target_ == now_on;
    reroute_ = true;
  }

  void append(const std::byte* data, std::size_t bytes) {
    if (converter_) {
      converter_->push(std::span<const std::byte>(data, bytes), pending_);
      return;
    }
    const std::size_t n = bytes / 2;
    const std::size_t at = pending_.size();
    pending_.resize(at + n);
    std::memcpy(pending_.data() + at, data, n * 2);
  }

  void append_silence(std::size_t frames) {
    if (converter_) {
      std::vector<std::byte> zeros(frames * 8);
      converter_->push(zeros, pending_);
      return;
    }
    pending_.insert(pending_.end(), frames, 0);
  }

  Which which_;
  const PulseCaptureOptions& options_;
  Shared& shared_;
  Clock::time_point deadline_{};
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::optional<FloatBlockConverter> converter_;
  Samples pending_;
  std::optional<std::string> failure_;
  std::uint64_t received_ = 0;               // bytes read in all
  std::optional<Clock::time_point> origin_;  // when the first sample was captured
  std::optional<Clock::time_point> pending_since_;
  std::optional<Clock::time_point> timing_at_;  // when the server's timing last came
  std::uint64_t sent_ = 0;     // samples handed to the track, silence put in included
  bool reroute_ = false;       // the server's devices changed: where should the stream be?
  bool routing_ = false;       // a look-up or a move is on its way
  bool on_route_ = true;       // the stream is on the device it should be on
  std::string target_;         // the device the stream should be on
  bool source_found_ = false;  // the default source's look-up has answered
};

void capture_thread(Which which, PulseCaptureOptions options, std::shared_ptr<Shared> shared) {
  (void)::pthread_setname_np(::pthread_self(), "dazo-capture");
  try {
    Session session(which, options, *shared);
    if (auto e = session.open()) {
      shared->start_result(std::move(e));
    } else {
      shared->start_result(std::nullopt);
      if (auto failure = session.run()) shared->send(std::move(*failure));
    }
  } catch (...) {
    // An internal fault ends the capture like a closed channel.
  }
  shared->end();
}

class PulseSource final : public CaptureSource {
 public:
  PulseSource(Which which, std::shared_ptr<Shared> shared, std::thread thread)
      : which_(which), shared_(std::move(shared)), thread_(std::move(thread)) {}
  ~PulseSource() override {
    shared_->stop.store(true);
    if (thread_.joinable()) thread_.join();
  }

  Result<Samples, CaptureError> next_block() override {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, kBlockWait,
                              [&] { return !shared_->blocks.empty() || shared_->ended; });
    if (shared_->blocks.empty()) {
      if (shared_->ended) return err(wrap(which_, kStoppedText));
      return Samples();
    }
    Samples out;
    while (!shared_->blocks.empty()) {
      auto message = std::move(shared_->blocks.front());
      shared_->blocks.pop_front();
      if (auto* text = std::get_if<std::string>(&message))
        return err(wrap(which_, std::move(*text)));
      auto& block = std::get<Samples>(message);
      if (out.empty()) {
        out = std::move(block);
      } else {
        out.insert(out.end(), block.begin(), block.end());
      }
    }
    return out;
  }

  std::optional<Clock::time_point> first_sample_at() const override {
    auto rep = shared_->first_sample.load();
    if (rep == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(rep));
  }

 private:
  Which which_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

Result<SourcePtr, CaptureError> open_source(Which which, const PulseCaptureOptions& options) {
  auto shared = std::make_shared<Shared>();
  std::thread thread;
  try {
    thread = std::thread(capture_thread, which, options, shared);
  } catch (const std::system_error& e) {
    return err(wrap(which, e.code().message()));
  }
  std::optional<std::string> error;
  {
    std::unique_lock lock(shared->mutex);
    // The thread bounds its own waits; this is the backstop for one that
    // hangs inside the library.
    const auto limit = options.open_timeout + std::chrono::seconds(2);
    if (!shared->changed.wait_for(lock, limit, [&] { return shared->started.has_value(); })) {
      error = timeout_text(options.open_timeout);
    } else {
      error = *shared->started;
    }
  }
  if (error) {
    shared->stop.store(true);
    thread.join();
    return err(wrap(which, std::move(*error)));
  }
  return SourcePtr(std::make_unique<PulseSource>(which, std::move(shared), std::move(thread)));
}

}  // namespace

Result<SourcePtr, CaptureError> PulseCapture::open_microphone() {
  return open_source(Which::Microphone, options_);
}

Result<SourcePtr, CaptureError> PulseCapture::open_system_sound() {
  return open_source(Which::System, options_);
}

}  // namespace dazo
