/*
 * Each command makes one call on the store that state.store_handle() returns and passes the result
 * through text_error, which turns a StorageError into display text. Two commands do more before
 * that call: delete_meeting checks the recording slot and registers a job, and add_marker may read
 * the running recorder's position.
 */
#include "app/commands/meeting_commands.h"

#include "app/commands/job_registry.h"
#include "core/text.h"

namespace dazo {
namespace {

template <class T>
Result<T, std::string> text_error(Result<T, StorageError> r) {
  if (!r) return err(display_text(r.error()));
  // A void result carries nothing to move out, so this branch returns plain success.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace

Result<std::vector<Meeting>, std::string> list_meetings(AppState& state) {
  return text_error(state.store_handle()->scan_meetings());
}

Result<MeetingView, std::string> get_meeting(AppState& state, std::string_view id) {
  return text_error(state.store_handle()->load_meeting(id));
}

Result<Meeting, std::string> rename_meeting(AppState& state, std::string_view id,
                                            std::string_view title) {
  return text_error(state.store_handle()->set_title(id, title));
}

Result<void, std::string> delete_meeting(AppState& state, std::string_view id) {
  if (is_recording_meeting(state, id)) return err(std::string(kStopRecordingFirst));
  // The guard lives until the function returns, so the meeting stays registered while it is being
  // removed and a second job for it gets the busy text.
  auto job = begin_job(state, id);
  if (!job) return err(std::move(job).error());
  return text_error(state.store_handle()->remove_meeting(id));
}

Result<Meeting, std::string> save_note(AppState& state, std::string_view id,
                                       std::string_view text) {
  return text_error(state.store_handle()->write_note(id, text));
}

Result<std::string, std::string> remove_section(AppState& state, std::string_view id,
                                                std::string_view heading) {
  return text_error(state.store_handle()->remove_note_section(id, heading));
}

Result<Meeting, std::string> add_marker(AppState& state, std::string_view id,
                                        std::optional<std::uint64_t> ms,
                                        std::optional<std::string> text) {
  if (!ms) {
    // recorder_stop empties the slot under this same lock, so the recorder cannot vanish while its
    // position is read. The lock ends with this block, before the store writes.
    std::lock_guard lock(state.recording_lock);
    if (!state.recording || state.recording->meeting_id != id) {
      return err(std::string(kNotRecordingMarker));
    }
    ms = state.recording->recorder ? state.recording->recorder->position_ms() : 0;
  }
  Marker marker{*ms, trimmed(text.value_or(""))};
  return text_error(state.store_handle()->push_marker(id, std::move(marker)));
}

Result<Meeting, std::string> set_markers(AppState& state, std::string_view id,
                                         std::vector<Marker> markers) {
  return text_error(state.store_handle()->replace_markers(id, std::move(markers)));
}

}  // namespace dazo
