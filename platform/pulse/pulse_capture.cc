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

constexpr milliseconds kCycle{100};     // the longest a stop waits
constexpr milliseconds kBlockWait{50};  // next_block's wait for a first message
constexpr milliseconds kFragment{100};  // asked of the server per delivery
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

    std::optional<std::string> first;
    if (!options_.fallback_only) {
      first = start_stream(device, false);
      if (!first) return std::nullopt;
      drop_stream();
    }
    auto second = start_stream(device, true);
    if (!second) return std::nullopt;
    if (!first) return second;
    return *first + "; запасной формат: " + *second;
  }

  // Until stop, or a failure (returned). The server sends small pieces as
  // the device makes them (every 10 ms on a busy monitor); waking for each
  // would cost more than everything else a recording does, so the thread
  // sleeps a fragment's time and then takes all that has come meanwhile
  // (the server queues it).
  std::optional<std::string> run() {
    auto next = Clock::now();
    while (!shared_.stop.load()) {
      next += kFragment;
      std::this_thread::sleep_until(next);
      const auto now = Clock::now();
      if (now > next + kFragment) next = now;  // late after a stall: no burst of catch-up cycles
      if (auto e = drain()) return e;
      if (failure_) return failure_;
      if (pa_stream_get_state(stream_) != PA_STREAM_READY) return stream_error();
      // Samples wait for their start instant (the track aligns on it),
      // but not for a server that does not answer the timing question.
      if (shared_.first_sample.load() == 0 && asked_ && Clock::now() - asked_at_ > kCycle * 10) {
        note_first_sample(false);
      }
      if (!pending_.empty() && shared_.first_sample.load() != 0) {
        shared_.send(std::move(pending_));
        pending_ = Samples();
      }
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
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(kFragment.count()) * 1000, &spec));
    // The fragment is only how much the server sends at once: the device's
    // own latency stays as it is (asking for it to follow the fragment
    // would make a low-latency device wake this process every 10 ms).
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE);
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
    return std::nullopt;
  }

  void drop_stream() {
    if (stream_ == nullptr) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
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
      if (shared_.first_sample.load() == 0) ask_first_sample();
      if (data == nullptr) {
        // A hole in the stream: that stretch was silence.
        const std::size_t frame = pa_frame_size(pa_stream_get_sample_spec(stream_));
        append_silence(bytes / frame);
      } else {
        append(static_cast<const std::byte*>(data), bytes);
      }
      if (asked_) consumed_ += bytes;
      received_ += bytes;
      pa_stream_drop(stream_);
    }
  }

  // When the first sample was captured: a monitor that was idle may hand
  // over seconds of backlog at once, or in pieces, so the server is asked
  // where its write index is now; what it still holds plus what was read
  // since is the first sample's age.
  void ask_first_sample() {
    if (asked_) return;
    asked_ = true;
    asked_at_ = Clock::now();
    pa_operation* op = pa_stream_update_timing_info(
        stream_,
        [](pa_stream*, int success, void* user) {
          static_cast<Session*>(user)->note_first_sample(success != 0);
        },
        this);
    if (op == nullptr) {
      note_first_sample(false);
    } else {
      pa_operation_unref(op);
    }
  }

  void note_first_sample(bool timing) {
    if (shared_.first_sample.load() != 0) return;
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
    pa_usec_t age = pa_bytes_to_usec(consumed_, spec);
    pa_usec_t latency = 0;
    int negative = 0;
    if (timing && pa_stream_get_latency(stream_, &latency, &negative) == 0 && negative == 0) {
      age += latency;
    }
    auto rep = (Clock::now() - std::chrono::microseconds(age)).time_since_epoch().count();
    shared_.first_sample.store(rep == 0 ? 1 : rep);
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
  bool asked_ = false;  // the first sample's time was asked for
  Clock::time_point asked_at_{};
  std::uint64_t consumed_ = 0;  // bytes read since then
  std::uint64_t received_ = 0;  // bytes read in all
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
