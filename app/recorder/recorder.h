// The recorder: one track thread per running capture source, writing the
// track's WAV file (when it has one), measuring its level, noticing long
// silence and the return of sound, and obeying shared pause and stop flags.
// What the threads have to say goes out as Events through an EventSink.
//
// Threads: each source's own capture thread, one track thread per track
// ("dazo-trk-" and the track file's stem: Linux names hold 15 bytes, so
// "dazo-track-others.wav" would not fit), and one "dazo-events" thread that
// hands the events to the sink, so that a slow receiver never holds up a
// track.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/lib/app_handle.h"
#include "app/lib/app_state.h"
#include "app/recorder/capture.h"
#include "app/store/records.h"
#include "base/result.h"

namespace dazo {

inline constexpr std::string_view kRecorderEvent = "dazo://recorder";
inline constexpr std::string_view kWriteFailed = "не удалось записать на диск";
inline constexpr std::string_view kFileGone = "файл записи удалён с диска";

// One source handed to the recorder; the track owns it.
struct Track {
  Speaker speaker;
  std::optional<std::filesystem::path> path;  // none in the audio check
  SourcePtr source;
};

struct Event {
  enum class Kind { Level, TrackFailed, Silent, Heard };
  Kind kind = Kind::Level;
  Speaker speaker;
  float dbfs = 0.0f;          // Level
  std::uint64_t ms = 0;       // Level: what the track's file holds; 0 without one
  std::string error;          // TrackFailed
  std::uint64_t seconds = 0;  // Silent

  static Event level(Speaker s, float dbfs, std::uint64_t ms) {
    return {Kind::Level, s, dbfs, ms, {}, 0};
  }
  static Event track_failed(Speaker s, std::string error) {
    return {Kind::TrackFailed, s, 0.0f, 0, std::move(error), 0};
  }
  static Event silent(Speaker s, std::uint64_t seconds) {
    return {Kind::Silent, s, 0.0f, 0, {}, seconds};
  }
  static Event heard(Speaker s) { return {Kind::Heard, s, 0.0f, 0, {}, 0}; }
};

// Called from the recorder's event thread, one event at a time.
using EventSink = std::function<void(Event)>;

// The payload of "dazo://recorder": {"event": {"data": {...}, "kind": ...},
// "meeting_id": ...}, every object's keys in byte order, compact.
std::string recorder_payload(std::string_view meeting_id, const Event& e);

// The sinks of a recording (its meeting id) and of the audio check ("").
EventSink emit_recorder_event(App app, std::string meeting_id);
EventSink emit_check_event(App app);

// "me.wav", "others.wav"; "audio.wav" for the other kinds.
std::string track_file_name(const Speaker& s);
// "dazo-trk-me", "dazo-trk-others", "dazo-trk-audio": at most 15 bytes.
std::string track_thread_name(const Speaker& s);

struct RecorderOptions {
  std::chrono::milliseconds silence{std::chrono::seconds(60)};
  // The recording's one start instant: each track with a file is placed on
  // the timeline from it by when its samples were captured (silence in front
  // of a source that began late, its samples from before dropped, paused
  // stretches cut where the pause was asked for, the end at the stop's
  // instant), so that the tracks share a timeline. None: as they come.
  std::optional<CaptureClock::time_point> start_at;
  // The monotonic clock of the timers; tests inject their own.
  std::function<CaptureClock::time_point()> now = [] { return CaptureClock::now(); };
};

class LiveRecorder final : public Recorder {
 public:
  ~LiveRecorder() override;  // stops when stop() was not called

  void set_paused(bool paused) override;
  bool paused() const override;
  std::uint64_t position_ms() const override;
  std::vector<RecordedTrack> stop() override;

  struct Shared;
  struct Thread;

 private:
  friend Result<std::unique_ptr<LiveRecorder>, std::string> start_recorder(std::vector<Track>,
                                                                           EventSink,
                                                                           RecorderOptions);
  LiveRecorder() = default;
  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<Thread>> threads_;
  bool stopped_ = false;
};

// Starts one track thread per track, in order; a track with a path gets its
// file created or truncated first. On failure nothing keeps running: the
// threads already started are stopped and joined, every source destroyed,
// and the error is "<path>: <reason>" or the system's text.
Result<std::unique_ptr<LiveRecorder>, std::string> start_recorder(std::vector<Track> tracks,
                                                                  EventSink sink,
                                                                  RecorderOptions options = {});

}  // namespace dazo
