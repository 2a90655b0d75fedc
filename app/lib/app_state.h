// The one application state that every command and job receives, with the
// lock rules they follow:
// - order: recording, then audio_check, then store, then the store's own lock;
// - jobs is always taken alone;
// - the store's read lock is held only to copy the handle (store_handle()).
// std::mutex has no poisoned state, so a holder that failed leaves the data
// usable as it left it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/store/records.h"
#include "core/date_time.h"

namespace dazo {

class CaptureService;
class KeyStore;
class MeetingStore;
class Runtime;
class ShellOpener;

// What a stopped track left in its file.
struct RecordedTrack {
  Speaker speaker;
  std::uint64_t duration_ms = 0;

  friend bool operator==(const RecordedTrack&, const RecordedTrack&) = default;
};

// The running track threads of a recording or an audio check. The live
// recorder implements it; tests use a fake.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void set_paused(bool paused) = 0;
  virtual bool paused() const = 0;
  // The highest number of milliseconds written so far by any track.
  virtual std::uint64_t position_ms() const = 0;
  // Sets the stop flag and joins the threads; called once. The tracks that
  // have a file, in start order.
  virtual std::vector<RecordedTrack> stop() = 0;
};

struct Recording {
  std::string meeting_id;
  std::unique_ptr<Recorder> recorder;
  std::optional<std::string> system_error;  // why the computer's sound is not recorded
  DateTime started_at;
};

struct AppState {
  std::filesystem::path settings_path;

  // The meetings folder in use; replaced whole only by set_storage_dir.
  mutable std::shared_mutex store_lock;
  std::shared_ptr<MeetingStore> store;

  std::filesystem::path default_dir;
  std::shared_ptr<KeyStore> keys;

  std::mutex recording_lock;
  std::optional<Recording> recording;

  // Meeting id -> the running job's cancellation; see app/commands/job_registry.h.
  std::mutex jobs_lock;
  std::unordered_map<std::string, std::stop_source> jobs;

  std::filesystem::path voices_model;  // empty when the resource folder is unknown

  std::mutex audio_check_lock;
  std::unique_ptr<Recorder> audio_check;

  // The services the bodies run on; fixed after set-up, read without a lock.
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ShellOpener> shell;
  std::shared_ptr<CaptureService> capture;  // none: this build records nothing
  // Quiet this long on a track is reported as silence; the driver shortens it for tests.
  std::chrono::milliseconds recorder_silence{std::chrono::seconds(60)};

  // Copies the handle under the read lock; operations run on the copy, so
  // one that began before a change of folder finishes in the old folder.
  std::shared_ptr<MeetingStore> store_handle() const {
    std::shared_lock lock(store_lock);
    return store;
  }
};

}  // namespace dazo
