// The records of a meeting and their JSON forms: "meeting.json",
// "voices.json" and what command replies and events carry of them.
//
// Writers: serialize_x(x, writer) appends x in the writer's style;
// serialize_x(x) is the compact text, serialize_x_pretty(x) the pretty one.
// Readers: x_from_value(value) on a parsed value, parse_x(text) on text;
// their errors are the JSON reader's messages ("missing field `id`").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/storage_error.h"
#include "base/result.h"
#include "core/date_time.h"
#include "core/json.h"

namespace dazo {

// Who is heard: JSON {"kind": "me" | "others" | "unknown" | "voice", "n": ...}.
struct Speaker {
  enum class Kind { Me, Others, Unknown, Voice };
  Kind kind = Kind::Unknown;
  std::uint64_t n = 0;  // Kind::Voice only: the voice number, from 1

  static Speaker me() { return {Kind::Me, 0}; }
  static Speaker others() { return {Kind::Others, 0}; }
  static Speaker unknown() { return {Kind::Unknown, 0}; }
  static Speaker voice(std::uint64_t number) { return {Kind::Voice, number}; }

  friend bool operator==(const Speaker&, const Speaker&) = default;
};

struct AudioTrack {
  std::string file;  // a bare name inside the meeting's "audio" folder
  Speaker speaker;
  std::uint64_t duration_ms = 0;

  friend bool operator==(const AudioTrack&, const AudioTrack&) = default;
};

struct Marker {
  std::uint64_t ms = 0;
  std::string text;

  friend bool operator==(const Marker&, const Marker&) = default;
};

struct Meeting {
  std::string id;
  std::string title;
  DateTime created_at;
  DateTime updated_at;
  std::vector<AudioTrack> audio;
  bool recording = false;
  std::optional<DateTime> transcribed_at;
  std::vector<Marker> markers;  // kept in ascending `ms` by the store

  friend bool operator==(const Meeting&, const Meeting&) = default;
};

// One transcript utterance as the voice pass keeps it for regrouping.
struct Stored {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  Speaker track;
  std::string text;
  std::string voice;  // Base64 of little-endian f32s; "" when none

  friend bool operator==(const Stored&, const Stored&) = default;
};

// The content of "voices.json".
struct Voices {
  std::vector<Stored> segments;

  friend bool operator==(const Voices&, const Voices&) = default;
};

// One entry of the playback reply; written only.
struct PlaybackTrack {
  std::string path;
  Speaker speaker;
};

// Speaker
void serialize_speaker(const Speaker& s, json::Writer& out);
std::string serialize_speaker(const Speaker& s);
std::string serialize_speaker_pretty(const Speaker& s);
json::Value speaker_to_value(const Speaker& s);
Result<Speaker, std::string> speaker_from_value(const json::Value& v);
Result<Speaker, std::string> parse_speaker(std::string_view text);

// AudioTrack
void serialize_audio_track(const AudioTrack& t, json::Writer& out);
std::string serialize_audio_track(const AudioTrack& t);
std::string serialize_audio_track_pretty(const AudioTrack& t);
Result<AudioTrack, std::string> audio_track_from_value(const json::Value& v);
Result<AudioTrack, std::string> parse_audio_track(std::string_view text);

// Marker. marker_from_value also reads the markers a command is given.
void serialize_marker(const Marker& m, json::Writer& out);
std::string serialize_marker(const Marker& m);
std::string serialize_marker_pretty(const Marker& m);
Result<Marker, std::string> marker_from_value(const json::Value& v);
Result<Marker, std::string> parse_marker(std::string_view text);

// Meeting
void serialize_meeting(const Meeting& m, json::Writer& out);
std::string serialize_meeting(const Meeting& m);
std::string serialize_meeting_pretty(const Meeting& m);
Result<Meeting, std::string> meeting_from_value(const json::Value& v);
Result<Meeting, std::string> parse_meeting(std::string_view text);

// Stored and Voices
void serialize_stored(const Stored& s, json::Writer& out);
std::string serialize_stored_pretty(const Stored& s);
Result<Stored, std::string> stored_from_value(const json::Value& v);
Result<Stored, std::string> parse_stored(std::string_view text);
void serialize_voices(const Voices& v, json::Writer& out);
std::string serialize_voices_pretty(const Voices& v);
Result<Voices, std::string> voices_from_value(const json::Value& v);
Result<Voices, std::string> parse_voices(std::string_view text);

// Field readers for the tables of other records (app/store/record_reader.h),
// so that a record holding a Speaker or a Marker reads it by these rules.
Result<void, std::string> read_value(const json::Value& v, Speaker& out);
Result<void, std::string> read_value(const json::Value& v, AudioTrack& out);
Result<void, std::string> read_value(const json::Value& v, Marker& out);
Result<void, std::string> read_value(const json::Value& v, Stored& out);

// PlaybackTrack
void serialize_playback_track(const PlaybackTrack& t, json::Writer& out);
std::string serialize_playback_track(const PlaybackTrack& t);

// "meeting.json" on disk. write_meeting replaces the file through a
// "meeting.json.tmp" beside it (flushed, then renamed), so a reader or a
// crash sees the old record or the new one; the folder must exist.
// Errors: Corrupt when serialising fails, Io when writing fails.
Result<void, StorageError> write_meeting(const std::filesystem::path& path, const Meeting& m);
// Io when the file is missing, unreadable or not UTF-8; Corrupt when it does not parse.
Result<Meeting, StorageError> read_meeting(const std::filesystem::path& path);

}  // namespace dazo
