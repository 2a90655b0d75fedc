/*
 * Opens the microphone and the computer's sound side by side and feeds them to a Recorder, which
 * lives in one of two slots: state.recording under recording_lock or state.audio_check under
 * audio_check_lock. A recording creates its meeting, opens the sources, starts the recorder, marks
 * the meeting and fills the slot last; stopping empties the slot first and then writes the
 * durations. One source that fails to open does not keep the other from running. When both locks
 * are held, recording_lock is taken first.
 */
#include "app/commands/recording_commands.h"

#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "app/lib/runtime.h"
#include "app/recorder/capture.h"
#include "app/recorder/recorder.h"
#include "app/store/meeting_store.h"

namespace dazo {
namespace {

std::string join_errors(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

Result<SourcePtr, CaptureError> open(AppState& state, const Speaker& speaker) {
  if (!state.capture) return err(CaptureError::unsupported());
  return speaker.kind == Speaker::Kind::Me ? state.capture->open_microphone()
                                           : state.capture->open_system_sound();
}

struct Opened {
  Result<SourcePtr, CaptureError> mic;
  Result<SourcePtr, CaptureError> system;
};

// Both at once: each open is bounded, and side by side a sound server that
// does not answer holds the caller (the window's thread, for recorder_start)
// for one bound instead of two.
Opened open_both(AppState& state) {
  std::future<Result<SourcePtr, CaptureError>> system;
  try {
    // The task borrows state by reference. That holds because a future from std::async waits for
    // its task when destroyed, even if opening the microphone throws before get().
    system = std::async(std::launch::async, [&state] { return open(state, Speaker::others()); });
  } catch (const std::system_error&) {
    // std::async throws this when no thread can be started; the sources are then opened one after
    // the other on the calling thread.
    auto mic = open(state, Speaker::me());
    return {std::move(mic), open(state, Speaker::others())};
  }
  auto mic = open(state, Speaker::me());
  return {std::move(mic), system.get()};
}

// Keeps the opened source as a track with its file, or records why not.
void collect_track(AppState& state, std::string_view id, Speaker speaker,
                   Result<SourcePtr, CaptureError> opened, std::vector<Track>& kept,
                   std::vector<std::string>& errors) {
  if (!opened) {
    errors.push_back(opened.error().text());
    return;
  }
  auto path = state.store_handle()->audio_path(id, track_file_name(speaker));
  if (!path) {
    errors.push_back(display_text(path.error()));
    return;  // the source goes with `opened`
  }
  kept.push_back(Track{speaker, *path, std::move(opened).value()});
}

// The tracks a stop could not report, read back from their files.
std::vector<RecordedTrack> tracks_from_files(AppState& state, const std::string& id) {
  std::vector<RecordedTrack> out;
  auto store = state.store_handle();
  auto view = store->load_meeting(id);
  // An unreadable meeting gives an empty list, and a track whose file cannot be opened is left
  // out, so the caller gets what can still be measured.
  if (!view) return out;
  for (const auto& track : view->meeting.audio) {
    auto path = store->audio_path(id, track.file);
    if (!path) continue;
    auto wav = open_wav(*path);
    if (!wav) continue;
    // 16 samples make a millisecond, and the division drops the rest: 48015 samples give 3000 ms.
    out.push_back({track.speaker, wav->samples() / 16});
  }
  return out;
}

}  // namespace

void audio_check_stop(AppState& state) {
  std::unique_ptr<Recorder> check;
  {
    std::lock_guard lock(state.audio_check_lock);
    // Moving the pointer out leaves the slot null, so of two callers only one stops the recorder.
    check = std::move(state.audio_check);
  }
  if (check) (void)check->stop();
}

Result<Meeting, std::string> recorder_start(const App& app, AppState& state) {
  std::lock_guard lock(state.recording_lock);
  if (state.recording) return err(std::string(kAlreadyRecording));
  if (!state.capture) return err(CaptureError::unsupported().text());
  // Ends the check before the sources are opened for the recording. It takes audio_check_lock
  // while recording_lock is held, so code that took them the other way round could deadlock.
  audio_check_stop(state);

  auto store = state.store_handle();
  std::string title = "Встреча " + DateTime::now().format("%d.%m, %H:%M");
  auto created = store->create_meeting(title, DateTime::now());
  if (!created) return err(display_text(created.error()));
  const std::string id = created->id;
  auto discard = [&] { (void)state.store_handle()->remove_meeting(id); };

  // Both tracks are placed on the timeline from here: the microphone runs
  // while the computer's sound is still opening.
  const auto start_at = CaptureClock::now();
  std::vector<Track> tracks;
  std::vector<std::string> errors;
  auto opened = open_both(state);
  collect_track(state, id, Speaker::me(), std::move(opened.mic), tracks, errors);
  collect_track(state, id, Speaker::others(), std::move(opened.system), tracks, errors);
  if (tracks.empty()) {
    discard();
    return err(join_errors(errors));
  }

  std::optional<std::string> system_error;
  bool has_others = false;
  std::vector<AudioTrack> planned;
  for (const auto& t : tracks) {
    if (t.speaker.kind == Speaker::Kind::Others) has_others = true;
    // The duration is 0 until recorder_stop writes the measured one. The list is built here
    // because tracks is moved into the recorder below.
    planned.push_back({track_file_name(t.speaker), t.speaker, 0});
  }
  if (!has_others) {
    // With at least one track kept and none from the others, the microphone opened, so the last
    // error belongs to the computer's sound.
    system_error = errors.empty() ? std::string(kNoSystemSound) : errors.back();
  }

  RecorderOptions options;
  options.silence = state.recorder_silence;
  options.start_at = start_at;
  auto recorder = start_recorder(std::move(tracks), emit_recorder_event(app, id), options);
  if (!recorder) {
    discard();
    return err(std::move(recorder).error());
  }
  auto marked = store->set_recording(id, true, std::move(planned));
  // The recorder already runs, so it is stopped before the meeting that its files belong to is
  // removed.
  if (!marked) {
    (void)(*recorder)->stop();
    discard();
    return err(display_text(marked.error()));
  }
  state.recording = Recording{id, std::move(recorder).value(), system_error, DateTime::now()};
  return *marked;
}

Result<void, std::string> recorder_pause(AppState& state, bool paused) {
  std::lock_guard lock(state.recording_lock);
  if (!state.recording || !state.recording->recorder) return err(std::string(kNotRecording));
  state.recording->recorder->set_paused(paused);
  return {};
}

Result<Meeting, std::string> recorder_stop(AppState& state) {
  std::optional<Recording> recording;
  {
    std::lock_guard lock(state.recording_lock);
    if (!state.recording) return err(std::string(kNotRecording));
    recording = std::move(state.recording);
    // A moved-from optional still counts as holding a value; without the reset the next start
    // would answer kAlreadyRecording.
    state.recording.reset();
  }
  std::shared_ptr<Recorder> recorder = std::move(recording->recorder);
  std::vector<RecordedTrack> stopped;
  if (recorder) {
    auto outcome =
        state.runtime->blocking("stop recording", [recorder] { return recorder->stop(); }).wait();
    stopped =
        outcome ? std::move(outcome).value() : tracks_from_files(state, recording->meeting_id);
  }
  std::vector<AudioTrack> audio;
  for (const auto& t : stopped)
    audio.push_back({track_file_name(t.speaker), t.speaker, t.duration_ms});
  auto written =
      state.store_handle()->set_recording(recording->meeting_id, false, std::move(audio));
  if (!written) return err(display_text(written.error()));
  return *written;
}

Result<AudioCheck, std::string> audio_check_start(const App& app, AppState& state) {
  {
    std::lock_guard lock(state.recording_lock);
    if (state.recording) return err(std::string(kAlreadyRecording));
  }
  audio_check_stop(state);

  AudioCheck check;
  std::vector<Track> tracks;
  auto opened = open_both(state);
  if (opened.mic) {
    tracks.push_back(Track{Speaker::me(), std::nullopt, std::move(opened.mic).value()});
  } else {
    check.mic_error = opened.mic.error().text();
  }
  if (opened.system) {
    tracks.push_back(Track{Speaker::others(), std::nullopt, std::move(opened.system).value()});
  } else {
    check.system_error = opened.system.error().text();
  }
  // Both sources failing is still a successful reply: it carries both error texts.
  if (tracks.empty()) return check;

  RecorderOptions options;
  options.silence = state.recorder_silence;
  auto recorder = start_recorder(std::move(tracks), emit_check_event(app), options);
  if (!recorder) return err(std::move(recorder).error());
  std::unique_ptr<Recorder> earlier;
  {
    std::lock_guard lock(state.audio_check_lock);
    // Another check may have filled the slot since audio_check_stop ran above. Its recorder is
    // taken out here and stopped once the lock is released.
    earlier = std::move(state.audio_check);
    state.audio_check = std::move(recorder).value();
  }
  if (earlier) (void)earlier->stop();
  return check;
}

}  // namespace dazo
