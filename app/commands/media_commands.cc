#include "app/commands/media_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/commands/job_registry.h"
#include "app/lib/runtime.h"
#include "app/peaks/peaks.h"
#include "app/store/meeting_store.h"
#include "audio/pcm.h"
#include "core/text.h"

namespace dazo {

std::uint64_t meeting_duration_ms(const Meeting& m) {
  std::uint64_t longest = 0;
  for (const auto& t : m.audio) longest = std::max(longest, t.duration_ms);
  return longest;
}

Result<Playback, std::string> playback(AppState& state, std::string_view id) {
  if (is_recording_meeting(state, id)) return err(std::string(kStillRecording));
  auto store = state.store_handle();
  auto dir = store->meeting_dir(id);
  if (!dir) return err(display_text(dir.error()));
  // Only the record is needed: the note, which may be anything, is not read.
  auto meeting = read_meeting(*dir / "meeting.json");
  if (!meeting) return err(display_text(meeting.error()));

  Playback reply;
  std::vector<std::filesystem::path> kept;
  for (const auto& track : meeting->audio) {
    auto path = store->audio_path(id, track.file);
    if (!path) return err(display_text(path.error()));
    // A link planted in the meeting would make the player and the waveform
    // read any file of the user's; only a regular file in place is a track.
    std::error_code ec;
    if (!store->track_in_place(*path) ||
        !std::filesystem::is_regular_file(std::filesystem::symlink_status(*path, ec))) {
      continue;
    }
    reply.tracks.push_back(PlaybackTrack{path_text(*path), track.speaker});
    kept.push_back(std::move(path).value());
  }
  if (kept.empty()) return err(std::string(kNoAudioOnDisk));
  reply.duration_ms = meeting_duration_ms(*meeting);

  auto waveform = state.runtime
                      ->blocking("peaks",
                                 [folder = *dir, kept, duration = reply.duration_ms] {
                                   return peaks(folder, kept, duration);
                                 })
                      .wait();
  if (!waveform) return err(std::move(waveform).error());
  if (!*waveform) return err(std::move(*waveform).error());
  reply.peaks = std::move(waveform->value().peaks);
  return reply;
}

std::string import_title(const std::filesystem::path& path) {
  std::string stem = path.filename().stem().native();
  if (!is_valid_utf8(stem) || trim(stem).empty()) return std::string(kDefaultImportTitle);
  return stem;
}

namespace {

// A FIFO or a device would block the decoder, or never end: only regular
// files (symbolic links followed) are imported.
Result<void, std::string> require_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return err(ImportError::open(std::strerror(errno)).text());
  }
  if (!S_ISREG(st.st_mode)) return err(ImportError::open("это не обычный файл").text());
  return {};
}

}  // namespace

Result<Meeting, std::string> add_audio(AppState& state, const std::filesystem::path& path) {
  // The title would come from the whole text and the bytes from the file
  // named by the part before the NUL.
  if (names_no_file(path.native())) return err(ImportError::open(kPathHasNul).text());
  if (auto regular = require_regular_file(path); !regular) return err(std::move(regular).error());

  // Counting on the stream keeps memory small whatever the file's length.
  auto decoded = state.runtime
                     ->blocking("decode",
                                [path] {
                                  return decode_stream(
                                      path, [](std::span<const std::int16_t>) { return true; });
                                })
                     .wait();
  if (!decoded) return err(std::move(decoded).error());
  if (!*decoded) return err(decoded->error().text());
  std::uint64_t samples = decoded->value().samples;

  // One handle for both steps, so that the attachment finds the meeting
  // where it was created even if the meetings folder changes meanwhile.
  auto store = state.store_handle();
  auto created = store->create_meeting(import_title(path), DateTime::now());
  if (!created) return err(display_text(created.error()));
  auto attached = store->attach_audio(created->id, path, samples / 16);
  if (!attached) {
    // A meeting without its audio is of no use; do not leave it behind.
    (void)store->remove_meeting(created->id);
    return err(display_text(attached.error()));
  }
  return std::move(attached).value();
}

}  // namespace dazo
