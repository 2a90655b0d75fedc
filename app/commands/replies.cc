/*
 * Turns the commands' replies into JSON text, one json::Writer per reply. Calls on the writer come
 * out in the order they are made, so moving a call changes the form the page reads. Nested
 * settings, tracks and meetings are written by their own serializers into the same writer, and
 * take() hands over the finished text at the end.
 */
#include "app/commands/replies.h"

#include "app/lib/app_state.h"
#include "core/json.h"
#include "core/text.h"

namespace dazo {
namespace {

// Writes only the value, so the caller must have written the key. A present but empty string stays
// a string and differs from null.
void optional_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

}  // namespace

// The replacement of ill-formed bytes cannot be undone, so the text of such a path no longer names
// the file.
std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// A default Playback gives {"tracks":[],"duration_ms":0,"peaks":[]}.
std::string serialize_reply(const Playback& p) {
  json::Writer w;
  w.begin_object().key("tracks").begin_array();
  for (const auto& t : p.tracks) serialize_playback_track(t, w);
  w.end_array().key("duration_ms").unsigned_number(p.duration_ms).key("peaks").begin_array();
  for (float f : p.peaks) w.float_number(f);
  w.end_array().end_object();
  return w.take();
}

std::string serialize_reply(const SettingsView& v) {
  json::Writer w;
  w.begin_object().key("settings");
  serialize_settings(v.settings, w);
  w.key("openrouter_key");
  optional_string(w, v.openrouter_key);
  w.key("meetings_dir").string(v.meetings_dir);
  w.key("default_meetings_dir").string(v.default_meetings_dir);
  w.key("capture_supported").boolean(v.capture_supported);
  w.end_object();
  return w.take();
}

std::string serialize_reply(const CommandResult& r) {
  json::Writer w;
  w.begin_object().key("note").string(r.note).key("heading").string(r.heading).end_object();
  return w.take();
}

std::string serialize_reply(const RegroupResult& r) {
  json::Writer w;
  w.begin_object().key("note").string(r.note).key("voices").unsigned_number(r.voices).end_object();
  return w.take();
}

std::string serialize_reply(const TranscribeResult& r) {
  json::Writer w;
  w.begin_object().key("note").string(r.note).key("failed").unsigned_number(r.failed);
  w.key("last_error");
  optional_string(w, r.last_error);
  w.key("voices").unsigned_number(r.voices).key("voices_error");
  optional_string(w, r.voices_error);
  w.end_object();
  return w.take();
}

std::string serialize_audio_check(const AudioCheck& c) {
  json::Writer w;
  w.begin_object().key("mic_error");
  optional_string(w, c.mic_error);
  w.key("system_error");
  optional_string(w, c.system_error);
  w.key("os").string(c.os).end_object();
  return w.take();
}

std::string serialize_reply(const AudioCheck& c) { return serialize_audio_check(c); }

std::string serialize_reply(const MeetingView& v) {
  json::Writer w;
  w.begin_object().key("meeting");
  serialize_meeting(v.meeting, w);
  // Here voices is a flag, while the regroup and transcription replies write a count under the
  // same key.
  w.key("note").string(v.note).key("voices").boolean(v.voices).end_object();
  return w.take();
}

std::string serialize_reply(const std::vector<Meeting>& meetings) {
  json::Writer w;
  w.begin_array();
  for (const auto& m : meetings) serialize_meeting(m, w);
  w.end_array();
  return w.take();
}

std::string serialize_meeting_reply(const Meeting& m) {
  json::Writer w;
  serialize_meeting(m, w);
  return w.take();
}

// A reference into state.recording holds only under recording_lock, because recorder_stop moves
// the value out. Without a recorder the status reads as not paused at position 0.
std::string serialize_recorder_status(const Recording& r) {
  json::Writer w;
  w.begin_object().key("meeting_id").string(r.meeting_id);
  w.key("started_at").string(r.started_at.to_rfc3339());
  w.key("paused").boolean(r.recorder && r.recorder->paused());
  w.key("system").boolean(!r.system_error.has_value());
  w.key("system_error");
  optional_string(w, r.system_error);
  w.key("position_ms").unsigned_number(r.recorder ? r.recorder->position_ms() : 0);
  w.end_object();
  return w.take();
}

}  // namespace dazo
