/*
 * Converts the meeting records to JSON text and back, and stores a meeting record as a file.
 * Writing goes through a serialize function that feeds a json::Writer, and nested records write
 * themselves into the same writer. Reading parses the text to a json::Value and hands it to
 * read_record with a field table; the table's entries call read_value, which for a nested record
 * leads back to a from_value function here. Speaker is read by hand, because its "kind" decides
 * which other fields count. Key names stand both in the tables and in the serialize functions, so
 * a change to one needs the same change in the other.
 */
#include "app/store/records.h"

#include <array>

#include "app/store/record_reader.h"
#include "core/files.h"

namespace dazo {
namespace {

using Kind = json::Value::Kind;

// Adapts a from_value function, which returns a new record, to the read_value form that fills an
// existing one. The target is assigned only after the whole nested record has been read.
template <class T, Result<T, std::string> (*From)(const json::Value&)>
ReadResult read_via(const json::Value& v, T& out) {
  auto r = From(v);
  if (!r) return err(std::move(r).error());
  out = std::move(r).value();
  return {};
}

// Syntax errors and record errors come back through the same string, so a caller cannot tell them
// apart by type.
template <class T, Result<T, std::string> (*From)(const json::Value&)>
Result<T, std::string> parse_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return err(std::move(v).error());
  return From(*v);
}

// The type of the Write parameter picks the overload that takes a writer. That is why
// serialize_speaker(s) can name serialize_speaker as its argument without calling itself.
template <class T, void (*Write)(const T&, json::Writer&)>
std::string write_text(const T& value, json::Style style) {
  json::Writer w(style);
  Write(value, w);
  return w.take();
}

// Indexed by the numeric value of Speaker::Kind when writing, and the index is cast back to the
// enum when reading. The order must therefore equal the enum's, and a new kind needs an entry here
// as well as in the message of speaker_of_kind; without the entry, writing it would index past the
// end.
constexpr std::array<std::string_view, 4> kKindNames = {"me", "others", "unknown", "voice"};

}  // namespace

// The optional and vector templates of the reader header find this overload and the three below
// through the argument's namespace, so they must stay outside the unnamed one.
ReadResult read_value(const json::Value& v, Speaker& out) {
  return read_via<Speaker, speaker_from_value>(v, out);
}
ReadResult read_value(const json::Value& v, AudioTrack& out) {
  return read_via<AudioTrack, audio_track_from_value>(v, out);
}
ReadResult read_value(const json::Value& v, Marker& out) {
  return read_via<Marker, marker_from_value>(v, out);
}
ReadResult read_value(const json::Value& v, Stored& out) {
  return read_via<Stored, stored_from_value>(v, out);
}

namespace {

// Holds the one field of the voice variant while read_record fills it; speaker_from_value then
// builds the Speaker from it.
struct VoiceNumber {
  std::uint64_t n = 0;
};

constexpr RecordNames kVoiceNames{"struct variant Speaker::Voice",
                                  "struct variant Speaker::Voice with 1 element"};
// An object still carries "kind" when it is read with this table; read_record skips it as an
// unknown key.
constexpr RecordField<VoiceNumber> kVoiceFields[] = {
    {"n", &read_member<&VoiceNumber::n>},
};

constexpr RecordNames kAudioTrackNames{"struct AudioTrack", "struct AudioTrack with 3 elements"};
// The order of entries is also the order of the array form: ["a.wav", ["me"], 5000] reads as file,
// speaker and duration. Reordering a table changes how arrays are understood, while objects are
// unaffected.
constexpr RecordField<AudioTrack> kAudioTrackFields[] = {
    {"file", &read_member<&AudioTrack::file>},
    {"speaker", &read_member<&AudioTrack::speaker>},
    {"duration_ms", &read_member<&AudioTrack::duration_ms>},
};

constexpr RecordNames kMarkerNames{"struct Marker", "struct Marker with 2 elements"};
// {"ms": 5} and [5] both read as a marker at 5 with the default text; {"text": "x"} is refused for
// its missing "ms".
constexpr RecordField<Marker> kMarkerFields[] = {
    {"ms", &read_member<&Marker::ms>},
    {"text", &read_member<&Marker::text>, Presence::Defaulted},
};

constexpr RecordNames kMeetingNames{"struct Meeting", "struct Meeting with 8 elements"};
// The entries stand in the order serialize_meeting writes them. An object may lack "recording",
// "transcribed_at" and "markers"; a missing "audio" is an error, though an empty list is accepted.
constexpr RecordField<Meeting> kMeetingFields[] = {
    {"id", &read_member<&Meeting::id>},
    {"title", &read_member<&Meeting::title>},
    {"created_at", &read_member<&Meeting::created_at>},
    {"updated_at", &read_member<&Meeting::updated_at>},
    {"audio", &read_member<&Meeting::audio>},
    {"recording", &read_member<&Meeting::recording>, Presence::Defaulted},
    // The array form has no default for it, so a Meeting array needs 7 or 8 elements.
    {"transcribed_at", &read_member<&Meeting::transcribed_at>, Presence::DefaultedInObject},
    {"markers", &read_member<&Meeting::markers>, Presence::Defaulted},
};

constexpr RecordNames kStoredNames{"struct Stored", "struct Stored with 5 elements"};
// Four elements are enough in array form, since "voice" comes last and keeps its default when
// absent.
constexpr RecordField<Stored> kStoredFields[] = {
    {"start_ms", &read_member<&Stored::start_ms>},
    {"end_ms", &read_member<&Stored::end_ms>},
    {"track", &read_member<&Stored::track>},
    {"text", &read_member<&Stored::text>},
    {"voice", &read_member<&Stored::voice>, Presence::Defaulted},
};

constexpr RecordNames kVoicesNames{"struct Voices", "struct Voices with 1 element"};
constexpr RecordField<Voices> kVoicesFields[] = {
    {"segments", &read_member<&Voices::segments>},
};

void write_date_time(json::Writer& w, const DateTime& t) { w.string(t.to_rfc3339()); }

template <class T>
void write_list(json::Writer& w, const std::vector<T>& items,
                void (*write_one)(const T&, json::Writer&)) {
  w.begin_array();
  for (const T& item : items) write_one(item, w);
  w.end_array();
}

// Matches the name exactly, so "Me" is an unknown variant. The number is 0 in every result, also
// for "voice", where the caller has to read the real one.
Result<Speaker, std::string> speaker_of_kind(const json::Value& kind) {
  if (kind.kind != Kind::String) return err(json::invalid_type(kind, "variant identifier"));
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kind.string == kKindNames[i]) return Speaker{static_cast<Speaker::Kind>(i), 0};
  }
  return err("unknown variant `" + kind.string +
             "`, expected one of `me`, `others`, `unknown`, `voice`");
}

}  // namespace

// --- Speaker ---

void serialize_speaker(const Speaker& s, json::Writer& out) {
  out.begin_object().key("kind").string(kKindNames[static_cast<std::size_t>(s.kind)]);
  // The number belongs to voices alone: the output is {"kind":"me"} but {"kind":"voice","n":2}.
  if (s.kind == Speaker::Kind::Voice) out.key("n").unsigned_number(s.n);
  out.end_object();
}

std::string serialize_speaker(const Speaker& s) {
  return write_text<Speaker, serialize_speaker>(s, json::Style::Compact);
}

std::string serialize_speaker_pretty(const Speaker& s) {
  return write_text<Speaker, serialize_speaker>(s, json::Style::Pretty);
}

// Builds as a tree the same shape that serialize_speaker writes as text, so the two must be
// changed together.
json::Value speaker_to_value(const Speaker& s) {
  std::vector<json::Value::Member> members;
  members.emplace_back(
      "kind", json::Value::from_string(std::string(kKindNames[static_cast<std::size_t>(s.kind)])));
  if (s.kind == Speaker::Kind::Voice) members.emplace_back("n", json::Value::from_unsigned(s.n));
  return json::Value::object(std::move(members));
}

// Works in two steps, because keys may come in any order: it finds the kind first, and reads "n"
// only once the kind is known to be voice. Thus {"n":2,"kind":"voice"} and ["voice", 2] both give
// voice 2.
Result<Speaker, std::string> speaker_from_value(const json::Value& v) {
  const json::Value* kind = nullptr;
  json::Value rest;  // what the Voice variant reads its number from
  if (v.kind == Kind::Object) {
    for (const auto& [key, value] : v.members) {
      // The loop runs on after the first "kind" so that a second one is noticed and refused.
      if (key != "kind") continue;
      if (kind) return err(record_reader_detail::duplicate_field("kind"));
      kind = &value;
    }
    if (!kind) return err(record_reader_detail::missing_field("kind"));
  } else if (v.kind == Kind::Array) {
    if (v.items.empty()) return err(record_reader_detail::missing_field("kind"));
    kind = &v.items.front();
  } else {
    return err(json::invalid_type(v, "internally tagged enum Speaker"));
  }

  auto speaker = speaker_of_kind(*kind);
  if (!speaker) return speaker;
  if (speaker->kind != Speaker::Kind::Voice) {
    // Further keys are ignored, but an array holds the kind alone.
    if (v.kind == Kind::Array && v.items.size() > 1) {
      // ["me", 1] ends here with length 2, while {"kind":"me","n":1} reads as me.
      return err(record_reader_detail::invalid_length(v.items.size(), "fewer elements in array"));
    }
    return speaker;
  }
  // An object is passed on whole. For an array the leading kind is cut off, so that "n" becomes
  // element 0 as the table expects: ["voice", 2] leaves [2], and ["voice"] leaves an empty array
  // that fails with length 0. The pointer may refer to rest, which is why rest is declared outside
  // the branch.
  const json::Value* fields = &v;
  if (v.kind == Kind::Array) {
    rest = json::Value::array({v.items.begin() + 1, v.items.end()});
    fields = &rest;
  }
  auto number = read_record<VoiceNumber>(*fields, kVoiceNames, kVoiceFields);
  if (!number) return err(std::move(number).error());
  return Speaker::voice(number->n);
}

Result<Speaker, std::string> parse_speaker(std::string_view text) {
  return parse_text<Speaker, speaker_from_value>(text);
}

// --- AudioTrack ---

void serialize_audio_track(const AudioTrack& t, json::Writer& out) {
  // The chain stops after the "speaker" key because serialize_speaker has to write that key's
  // value next; a further key before it would break the pairing.
  out.begin_object().key("file").string(t.file).key("speaker");
  serialize_speaker(t.speaker, out);
  out.key("duration_ms").unsigned_number(t.duration_ms).end_object();
}

std::string serialize_audio_track(const AudioTrack& t) {
  return write_text<AudioTrack, serialize_audio_track>(t, json::Style::Compact);
}

std::string serialize_audio_track_pretty(const AudioTrack& t) {
  return write_text<AudioTrack, serialize_audio_track>(t, json::Style::Pretty);
}

Result<AudioTrack, std::string> audio_track_from_value(const json::Value& v) {
  return read_record<AudioTrack>(v, kAudioTrackNames, kAudioTrackFields);
}

Result<AudioTrack, std::string> parse_audio_track(std::string_view text) {
  return parse_text<AudioTrack, audio_track_from_value>(text);
}

// --- Marker ---

void serialize_marker(const Marker& m, json::Writer& out) {
  out.begin_object().key("ms").unsigned_number(m.ms).key("text").string(m.text).end_object();
}

std::string serialize_marker(const Marker& m) {
  return write_text<Marker, serialize_marker>(m, json::Style::Compact);
}

std::string serialize_marker_pretty(const Marker& m) {
  return write_text<Marker, serialize_marker>(m, json::Style::Pretty);
}

Result<Marker, std::string> marker_from_value(const json::Value& v) {
  return read_record<Marker>(v, kMarkerNames, kMarkerFields);
}

Result<Marker, std::string> parse_marker(std::string_view text) {
  return parse_text<Marker, marker_from_value>(text);
}

// --- Meeting ---

void serialize_meeting(const Meeting& m, json::Writer& out) {
  out.begin_object().key("id").string(m.id).key("title").string(m.title);
  out.key("created_at");
  write_date_time(out, m.created_at);
  out.key("updated_at");
  write_date_time(out, m.updated_at);
  out.key("audio");
  write_list<AudioTrack>(out, m.audio, serialize_audio_track);
  out.key("recording").boolean(m.recording);
  out.key("transcribed_at");
  // The key is written even without a time, as null, which the optional's reader turns back into
  // an empty value. Leaving it out would still read in object form, but the output would no longer
  // hold all eight keys.
  if (m.transcribed_at) {
    write_date_time(out, *m.transcribed_at);
  } else {
    out.null();
  }
  out.key("markers");
  write_list<Marker>(out, m.markers, serialize_marker);
  out.end_object();
}

std::string serialize_meeting(const Meeting& m) {
  return write_text<Meeting, serialize_meeting>(m, json::Style::Compact);
}

std::string serialize_meeting_pretty(const Meeting& m) {
  return write_text<Meeting, serialize_meeting>(m, json::Style::Pretty);
}

Result<Meeting, std::string> meeting_from_value(const json::Value& v) {
  return read_record<Meeting>(v, kMeetingNames, kMeetingFields);
}

Result<Meeting, std::string> parse_meeting(std::string_view text) {
  return parse_text<Meeting, meeting_from_value>(text);
}

// --- Stored and Voices ---

void serialize_stored(const Stored& s, json::Writer& out) {
  out.begin_object().key("start_ms").unsigned_number(s.start_ms);
  out.key("end_ms").unsigned_number(s.end_ms).key("track");
  serialize_speaker(s.track, out);
  // "voice" is written even when empty; its default in the table matters only for input that lacks
  // the key.
  out.key("text").string(s.text).key("voice").string(s.voice).end_object();
}

std::string serialize_stored_pretty(const Stored& s) {
  return write_text<Stored, serialize_stored>(s, json::Style::Pretty);
}

Result<Stored, std::string> stored_from_value(const json::Value& v) {
  return read_record<Stored>(v, kStoredNames, kStoredFields);
}

Result<Stored, std::string> parse_stored(std::string_view text) {
  return parse_text<Stored, stored_from_value>(text);
}

// No segments give an empty array, not a missing key, which matters because "segments" is required
// on reading.
void serialize_voices(const Voices& v, json::Writer& out) {
  out.begin_object().key("segments");
  write_list<Stored>(out, v.segments, serialize_stored);
  out.end_object();
}

std::string serialize_voices_pretty(const Voices& v) {
  return write_text<Voices, serialize_voices>(v, json::Style::Pretty);
}

Result<Voices, std::string> voices_from_value(const json::Value& v) {
  return read_record<Voices>(v, kVoicesNames, kVoicesFields);
}

Result<Voices, std::string> parse_voices(std::string_view text) {
  return parse_text<Voices, voices_from_value>(text);
}

// --- PlaybackTrack ---

void serialize_playback_track(const PlaybackTrack& t, json::Writer& out) {
  // This record is only written here; it has no field table and no parse function.
  out.begin_object().key("path").string(t.path).key("speaker");
  serialize_speaker(t.speaker, out);
  out.end_object();
}

std::string serialize_playback_track(const PlaybackTrack& t) {
  return write_text<PlaybackTrack, serialize_playback_track>(t, json::Style::Compact);
}

// --- "meeting.json" ---

Result<void, StorageError> write_meeting(const std::filesystem::path& path, const Meeting& m) {
  // The full text is built before the file is touched, and replace_file swaps it in by a rename,
  // so a reader meets either the old record or the new one. Nothing here stops two writers from
  // overwriting each other's changes; the caller has to serialise a read, change and write.
  if (auto r = replace_file(path, serialize_meeting_pretty(m)); !r) {
    return err(StorageError::io(std::move(r).error()));
  }
  return {};
}

// Keeps two failures apart: io when the file's text cannot be read, corrupt when the text is there
// but is not JSON or not a valid meeting, for example because "id" is missing or a date does not
// parse.
Result<Meeting, StorageError> read_meeting(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return err(StorageError::io(std::move(text).error()));
  auto m = parse_meeting(*text);
  if (!m) return err(StorageError::corrupt(std::move(m).error()));
  return std::move(m).value();
}

}  // namespace dazo
