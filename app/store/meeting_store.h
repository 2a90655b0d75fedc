// The meetings folder in use and every operation on a meeting's files.
//
// Layout: root/<id>/ holds "meeting.json", "note.md", "voices.json",
// "peaks.json" and the folder "audio" with the track files. A folder is a
// meeting exactly when "meeting.json" in it is a regular file.
//
// Changing operations run one at a time under the store's mutex; reads take
// no lock and always see whole files, since every file here is replaced by a
// rename. The store is shared through MeetingStoreHandle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/store/records.h"
#include "app/store/storage_error.h"
#include "base/result.h"
#include "core/date_time.h"

namespace dazo {

// A meeting as one command reads it.
struct MeetingView {
  Meeting meeting;
  std::string note;     // "note.md"; "" when the file does not exist
  bool voices = false;  // "voices.json" exists
};

// The outcome of the start-up repair: one damaged meeting does not keep the
// others from being repaired.
struct StaleRepair {
  std::vector<std::string> repaired;                           // ids, newest first
  std::vector<std::pair<std::string, StorageError>> failures;  // id and why
};

class MeetingStore {
 public:
  // The root need not exist; the first create_meeting makes it.
  explicit MeetingStore(std::filesystem::path root) : root_(std::move(root)) {}
  MeetingStore(const MeetingStore&) = delete;
  MeetingStore& operator=(const MeetingStore&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // --- no lock ---

  // NotFound unless the id is 1 to 32 of '0'-'9' and '-' and its folder holds
  // a regular "meeting.json", so an id never names anything outside root.
  Result<std::filesystem::path, StorageError> meeting_dir(std::string_view id) const;
  // The name must be one plain file name ('/', '\', ':', "", ".", ".." are
  // NotFound with the name); the file need not exist.
  Result<std::filesystem::path, StorageError> audio_path(std::string_view id,
                                                         std::string_view file) const;
  // Whether a path of audio_path is a track file in its place: neither the
  // file, nor the meeting's "audio" folder, nor the meeting's folder is a
  // symbolic link. A link anywhere on that way would let playback, the
  // waveform or the speech service read a file from outside the meeting.
  bool track_in_place(const std::filesystem::path& track) const;
  Result<MeetingView, StorageError> load_meeting(std::string_view id) const;
  // Newest created_at first (as instants), then id bytes descending. Entries
  // that cannot be read or parsed are skipped; only an unlistable root fails.
  Result<std::vector<Meeting>, StorageError> scan_meetings() const;
  Result<Voices, StorageError> load_voices(std::string_view id) const;
  // Only the one job of a meeting writes "voices.json", so no lock is needed.
  Result<void, StorageError> save_voices(std::string_view id, const Voices& voices) const;
  // Drops the records of an earlier transcript once a newer one stands
  // without its own; no file is no error.
  Result<void, StorageError> remove_voices(std::string_view id) const;

  // --- under the lock; each sets updated_at and returns the record as written ---

  Result<Meeting, StorageError> create_meeting(std::string_view title, const DateTime& created_at);
  Result<void, StorageError> remove_meeting(std::string_view id);
  Result<Meeting, StorageError> set_title(std::string_view id, std::string_view title);
  Result<Meeting, StorageError> write_note(std::string_view id, std::string_view text);
  // These two return the new note text.
  Result<std::string, StorageError> remove_note_section(std::string_view id,
                                                        std::string_view heading);
  Result<std::string, StorageError> upsert_note_section(std::string_view id,
                                                        std::string_view heading,
                                                        std::string_view section);
  Result<Meeting, StorageError> push_marker(std::string_view id, Marker marker);
  Result<Meeting, StorageError> replace_markers(std::string_view id, std::vector<Marker> markers);
  Result<Meeting, StorageError> set_recording(std::string_view id, bool recording,
                                              std::vector<AudioTrack> audio);
  Result<Meeting, StorageError> set_transcribed(std::string_view id, const DateTime& at);
  // Copies the outside file into the meeting's "audio" folder (outside the
  // lock) under a sanitised name that never replaces an existing file, and
  // appends it as a track of speaker Unknown.
  Result<Meeting, StorageError> attach_audio(std::string_view id,
                                             const std::filesystem::path& source,
                                             std::uint64_t duration_ms);

  // Moves every meeting folder into new_root (created when missing) and
  // returns how many moved; 0 when new_root is root. Refused before anything
  // moves when new_root already holds an entry of a meeting's name, or lies
  // at or inside a meeting folder of root.
  Result<std::uint64_t, StorageError> move_meetings(const std::filesystem::path& new_root);

  // The start-up repair: clears `recording` of every meeting a cut-off run
  // left marked. Fails only when root cannot be listed.
  Result<StaleRepair, StorageError> close_stale_recordings();

 private:
  template <class F>
  Result<Meeting, StorageError> update(std::string_view id, F&& change);
  template <class F>
  Result<std::string, StorageError> update_note(std::string_view id, F&& compute);

  std::filesystem::path root_;
  std::mutex lock_;  // guards no data: serialises changes of meeting folders
};

using MeetingStoreHandle = std::shared_ptr<MeetingStore>;

// The character rules of an imported file's name: '<', '>', ':', '"', '/',
// '\', '|', '?', '*', U+0000-U+001F and U+007F-U+009F become '_'.
std::string sanitize_file_name(std::string_view name);
// Each text trimmed, then cut to its first 200 characters; none dropped.
std::vector<Marker> normalize_markers(std::vector<Marker> markers);
// Equal component by component, without touching the file system: a doubled
// or trailing separator or a "." component makes no difference, case does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The recursive copy a move falls back on when a rename fails; files are
// flushed to the device before it returns, since the move deletes the source.
Result<void, std::string> copy_dir_all(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

}  // namespace dazo
