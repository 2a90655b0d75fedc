/*
 * Checks how meeting, marker, speaker and voice records are read from JSON and written back, first
 * as text in memory and then through a meeting file on disk. Most tests walk a table of inputs: an
 * empty error string means the text must read, and other entries are compared with the reader's
 * message word for word. In the meeting table "*" accepts whatever message comes with the failure.
 * Times are written in the local zone, so tests that compare them fix TZ for their whole scope.
 * The file test builds on the same reader and writer and adds what happens on a failed rename, bad
 * bytes or a missing file.
 */
#include "app/store/records.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/store/record_reader.h"
#include "tests/store/test_support.h"

namespace dazo {
namespace {

using testing::ScopedTz;
using testing::TempDir;

// 2025-03-14T09:00:00Z
constexpr std::int64_t kT0 = 1741942800;

// Leaves out recording, transcribed_at and markers, so it reads only as long as these three have
// defaults. The closing brace must stay the last character, because with() cuts exactly one
// character off the end.
const char* kMinimal = R"({"id":"1","title":"t","created_at":"2025-03-14T12:00:00+03:00",)"
                       R"("updated_at":"2025-03-14T12:00:00+03:00","audio":[]})";

// Reopens kMinimal by dropping its final brace, then adds the members and closes it again. Since
// the new members come last, naming one that kMinimal already has, such as id, produces a
// duplicate and not a replacement.
std::string with(const std::string& members) {
  return std::string(kMinimal).substr(0, std::string(kMinimal).size() - 1) + "," + members + "}";
}

// Maps success to a text that no expected error uses, so a record that reads when it should fail
// shows up as a plain mismatch, and error() is called on failures only.
std::string error_of(const Result<Meeting, std::string>& r) { return r ? "<ok>" : r.error(); }

// Covers the object form and the array form, where members go by position. Unknown members are
// skipped but still have to be well-formed JSON, and a null is accepted for transcribed_at yet
// refused for recording and markers, even though those two may be left out.
TEST(MeetingRecord, ReadingRules) {
  ScopedTz tz("<+03>-3");
  struct Case {
    std::string text;
    std::string error;  // "" when it must read
  };
  // Pins the nesting limit from both sides: 126 brackets inside the record's own object make 127
  // levels and must read, while 127 brackets make 128 and must fail.
  const std::string deep = std::string(126, '[') + std::string(126, ']');  // 127 with the record
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  // In the array form only the trailing markers may be missing: 7 elements read, 6 fail although
  // transcribed_at is optional in an object, and 9 are one too many. A short array is reported
  // against the full 8.
  const Case cases[] = {
      {kMinimal, ""},
      {with(R"("transcribed_at":null)"), ""},
      {with(R"("recording":null)"), "invalid type: null, expected a boolean"},
      {with(R"("markers":null)"), "invalid type: null, expected a sequence"},
      {with(R"("extra":{"a":[1,{"b":null}],"c":"d"})"), ""},
      {with(R"("extra":{"a":[1,}})"), "*"},
      {with(R"("id":"2")"), "duplicate field `id`"},
      {with(R"("recording":true,"recording":true)"), "duplicate field `recording`"},
      {R"({"title":"t","created_at":"2025-03-14T12:00:00Z","updated_at":"2025-03-14T12:00:00Z","audio":[]})",
       "missing field `id`"},
      {R"({"id":"1","title":"t","created_at":"2025-03-14T12:00:00Z","updated_at":"2025-03-14T12:00:00Z"})",
       "missing field `audio`"},
      {R"(["1","t","2025-03-14T12:00:00Z","2025-03-14T12:00:00Z",[],true,null])", ""},
      {R"(["1","t","2025-03-14T12:00:00Z","2025-03-14T12:00:00Z",[],true])",
       "invalid length 6, expected struct Meeting with 8 elements"},
      {R"(["1","t","2025-03-14T12:00:00Z","2025-03-14T12:00:00Z",[]])",
       "invalid length 5, expected struct Meeting with 8 elements"},
      {R"(["1","t","2025-03-14T12:00:00Z","2025-03-14T12:00:00Z",[],true,null,[],1])",
       "invalid length 9, expected fewer elements in array"},
      {R"("meeting")", "invalid type: string \"meeting\", expected struct Meeting"},
      {with(R"("x":)" + deep), ""},
      {with(R"("x":)" + too_deep), "*"},
      {std::string(kMinimal) + "\n  \r\n", ""},
      {std::string(kMinimal) + "{}", "*"},
      {std::string(kMinimal) + " x", "*"},
      {"\xEF\xBB\xBF" + std::string(kMinimal), "*"},
      {with(R"("transcribed_at":"2025-03-14T12:00:00")"), "*"},
      {with(R"("transcribed_at":"2025-03-14")"), "*"},
      {with(R"("transcribed_at":5)"), "*"},
  };
  for (const Case& c : cases) {
    auto r = parse_meeting(c.text);
    if (c.error.empty()) {
      // Does not stop the test, as nothing is dereferenced here, so one bad case does not hide the
      // ones after it.
      EXPECT_TRUE(r.ok()) << c.text << " -> " << error_of(r);
    } else if (c.error == "*") {
      EXPECT_FALSE(r.ok()) << c.text;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.text;
    }
  }
}

TEST(MeetingRecord, DefaultsAndFixedOrderOnWrite) {
  ScopedTz tz("<+03>-3");
  // The members arrive in reverse order with an unknown one among them, so the fixed order of the
  // output below can't be a copy of the input's order.
  auto m = parse_meeting(R"({"audio":[],"updated_at":"2025-03-14T12:00:00+03:00","unknown":[1,2],)"
                         R"("created_at":"2025-03-14T09:00:00Z","title":"t","id":"1"})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_FALSE(m->recording);
  EXPECT_FALSE(m->transcribed_at.has_value());
  EXPECT_TRUE(m->markers.empty());
  // Read with the zero offset, written back as the same moment in local time.
  EXPECT_EQ(serialize_meeting(*m),
            R"({"id":"1","title":"t","created_at":"2025-03-14T12:00:00+03:00",)"
            R"("updated_at":"2025-03-14T12:00:00+03:00","audio":[],"recording":false,)"
            R"("transcribed_at":null,"markers":[]})");
}

TEST(MeetingRecord, PrettyForm) {
  ScopedTz tz("<+03>-3");
  Meeting m;
  m.id = "20250314-120000";
  // Mixes characters that must be escaped (quote, backslash, tab, control character 1) with ones
  // that must pass through unchanged (a Cyrillic letter and a slash).
  m.title = "Q\"\\\t\x01Ж/";
  m.created_at = DateTime::from_unix(kT0);
  // The second argument is in nanoseconds: 250'000'000 is written as .250, and the 1000 of
  // transcribed_at below as .000001. A whole second, as in created_at, gets no fraction at all.
  m.updated_at = DateTime::from_unix(kT0, 250'000'000);
  m.audio = {{"me.wav", Speaker::me(), 5}, {"x.wav", Speaker::voice(2), 0}};
  m.transcribed_at = DateTime::from_unix(kT0, 1000);
  m.markers = {{7, "итог"}};
  const std::string pretty = serialize_meeting_pretty(m);
  EXPECT_EQ(pretty, R"({
  "id": "20250314-120000",
  "title": "Q\"\\\t\u0001Ж/",
  "created_at": "2025-03-14T12:00:00+03:00",
  "updated_at": "2025-03-14T12:00:00.250+03:00",
  "audio": [
    {
      "file": "me.wav",
      "speaker": {
        "kind": "me"
      },
      "duration_ms": 5
    },
    {
      "file": "x.wav",
      "speaker": {
        "kind": "voice",
        "n": 2
      },
      "duration_ms": 0
    }
  ],
  "recording": false,
  "transcribed_at": "2025-03-14T12:00:00.000001+03:00",
  "markers": [
    {
      "ms": 7,
      "text": "итог"
    }
  ]
})");
  // Reading the text back proves that the fractions and escapes lose nothing, which the comparison
  // of the written text alone can't show.
  auto back = parse_meeting(pretty);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->title, m.title);
}

// Reads through a parsed json value instead of straight from text, so numbers have already been
// classed as integer or floating point when the u64 check sees them.
TEST(MarkerRecord, FromValue) {
  struct Case {
    std::string text;
    std::string error;  // "" when it must read
    Marker expected;
  };
  // The largest u64, 18446744073709551615, is kept exactly; one more no longer fits an integer,
  // becomes floating point and is refused by type. 5.0 and 1e3 are refused as well, although their
  // values are whole. A missing text becomes empty, but a null text is an error.
  const Case cases[] = {
      {R"({"ms":3})", "", {3, ""}},
      {R"([3])", "", {3, ""}},
      {R"([3,"a"])", "", {3, "a"}},
      {R"({"text":"a","ms":18446744073709551615,"x":null})", "", {18446744073709551615ull, "a"}},
      {R"({"ms":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64",
       {}},
      {R"({"ms":-1})", "invalid value: integer `-1`, expected u64", {}},
      {R"({"ms":1.5})", "invalid type: floating point `1.5`, expected u64", {}},
      {R"({"ms":5.0})", "invalid type: floating point `5.0`, expected u64", {}},
      {R"({"ms":1e3})", "invalid type: floating point `1000.0`, expected u64", {}},
      {R"({"ms":"5"})", "invalid type: string \"5\", expected u64", {}},
      {R"({"ms":3,"text":null})", "invalid type: null, expected a string", {}},
      {R"({"text":"a"})", "missing field `ms`", {}},
      {R"([])", "invalid length 0, expected struct Marker with 2 elements", {}},
      {R"([3,"a",1])", "invalid length 3, expected fewer elements in array", {}},
      {R"("3")", "invalid type: string \"3\", expected struct Marker", {}},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.text);
    // Each text here is valid JSON, so a failure at this point is the parser's and not the marker
    // reader's. The assertion also guards the dereference on the next line.
    ASSERT_TRUE(v.ok()) << c.text;
    auto r = marker_from_value(*v);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error();
      EXPECT_EQ(*r, c.expected) << c.text;
    } else {
      EXPECT_EQ(r ? "<ok>" : r.error(), c.error) << c.text;
    }
  }
}

TEST(SpeakerRecord, Reading) {
  struct Case {
    std::string text;
    std::string error;  // "" when it must read
    Speaker expected;
  };
  // The kind may follow the fields it governs, as in the first case. An extra n is ignored for
  // "me" in an object but refused in an array, where it counts as a surplus element. For ["voice"]
  // the reported length is 0, since the tag itself isn't counted there.
  const Case cases[] = {
      {R"({"n":2,"kind":"voice"})", "", Speaker::voice(2)},
      {R"({"kind":"me","n":5,"x":1})", "", Speaker::me()},
      {R"({"kind":"others"})", "", Speaker::others()},
      {R"(["voice",2])", "", Speaker::voice(2)},
      {R"(["unknown"])", "", Speaker::unknown()},
      {R"({"kind":"Me"})",
       "unknown variant `Me`, expected one of `me`, `others`, `unknown`, `voice`",
       {}},
      {R"({"kind":"voice"})", "missing field `n`", {}},
      {R"({"kind":"voice","n":1,"n":2})", "duplicate field `n`", {}},
      {R"({"kind":"me","kind":"me"})", "duplicate field `kind`", {}},
      {R"({"n":1})", "missing field `kind`", {}},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier", {}},
      {R"([])", "missing field `kind`", {}},
      {R"(["me",1])", "invalid length 2, expected fewer elements in array", {}},
      {R"(["voice"])",
       "invalid length 0, expected struct variant Speaker::Voice with 1 element",
       {}},
      {R"(["voice",1,2])", "invalid length 2, expected fewer elements in array", {}},
      {R"({"kind":"voice","n":-2})", "invalid value: integer `-2`, expected u64", {}},
      {R"("me")", "invalid type: string \"me\", expected internally tagged enum Speaker", {}},
  };
  for (const Case& c : cases) {
    auto r = parse_speaker(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error();
      EXPECT_EQ(*r, c.expected) << c.text;
    } else {
      EXPECT_EQ(r ? "<ok>" : r.error(), c.error) << c.text;
    }
  }
}

TEST(SpeakerRecord, Writing) {
  EXPECT_EQ(serialize_speaker(Speaker::voice(3)), R"({"kind":"voice","n":3})");
  EXPECT_EQ(serialize_speaker(Speaker::unknown()), R"({"kind":"unknown"})");
  // A speaker can also be written by way of a json value; that route has to give the same member
  // order as serialize_speaker.
  json::Writer w;
  w.value(speaker_to_value(Speaker::voice(1)));
  EXPECT_EQ(w.text(), R"({"kind":"voice","n":1})");
  EXPECT_EQ(serialize_playback_track({"/m/a b.wav", Speaker::others()}),
            R"({"path":"/m/a b.wav","speaker":{"kind":"others"}})");
  EXPECT_EQ(serialize_audio_track({"a.wav", Speaker::me(), 9}),
            R"({"file":"a.wav","speaker":{"kind":"me"},"duration_ms":9})");
}

TEST(VoicesRecord, RoundTripAndRules) {
  // The second segment has an empty text and an empty voice, so the round trip also covers empty
  // strings.
  Voices v{
      {{0, 1500, Speaker::others(), "привет", "AACAPw=="}, {1500, 2000, Speaker::me(), "", ""}}};
  auto back = parse_voices(serialize_voices_pretty(v));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, v);

  struct Case {
    std::string text;
    std::string error;
  };
  // A segment in array form may drop its last element, voice, and nothing before it: 4 elements
  // read and 3 fail. [[]] is the array form of a Voices with no segments, whereas [] lacks the
  // segments element itself.
  const Case cases[] = {
      {R"({"segments":[[1,2,["me"],"t"]]})", ""},
      {R"([[]])", ""},
      {R"([])", "invalid length 0, expected struct Voices with 1 element"},
      {R"([[],1])", "invalid length 2, expected fewer elements in array"},
      {R"({"segments":[[1,2,["me"]]]})",
       "invalid length 3, expected struct Stored with 5 elements"},
      {R"({"segments":[{"start_ms":1,"end_ms":2,"track":{"kind":"me"},"text":"t","voice":null}]})",
       "invalid type: null, expected a string"},
      {R"({"segments":[{"start_ms":1,"end_ms":2,"text":"t"}]})", "missing field `track`"},
  };
  for (const Case& c : cases) {
    auto r = parse_voices(c.text);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.text;
  }
  auto s = parse_stored(R"({"start_ms":1,"end_ms":2,"track":{"kind":"me"},"text":"t"})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->voice, "");
}

// 1e300 fits a double but lies far beyond the largest float, about 3.4e38, so it must come out as
// infinity with its sign kept, not as an error.
TEST(FieldValues, FloatsSaturateBeyondTheirRange) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* json;
    float value;
  };
  const Case cases[] = {{"0.5", 0.5f}, {"1", 1.0f}, {"1e300", kInf}, {"-1e300", -kInf}};
  for (const Case& c : cases) {
    float out = 0;
    // The parsed value is a temporary that lives until the end of this full expression, which is
    // long enough for the call; a reference to it must not be kept beyond that.
    ASSERT_TRUE(read_value(*json::parse(c.json), out).ok()) << c.json;
    EXPECT_EQ(out, c.value) << c.json;
  }
  float out = 0;
  auto bad = read_value(*json::parse("\"x\""), out);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: string \"x\", expected f32");
}

TEST(MeetingFile, WriteAndRead) {
  ScopedTz tz("UTC0");
  TempDir dir;
  Meeting m;
  m.id = "1";
  m.title = "t";
  const auto path = dir / "meeting.json";

  // A rename that fails leaves the target as it was and no temporary file.
  std::filesystem::create_directories(path / "blocker");
  // A directory stands where the file should go, so the temporary file can be written but not
  // renamed over it.
  auto failed = write_meeting(path, m);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, StorageError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(dir / "meeting.json.tmp"));
  // Clears the directory away, as the next write to the same path would otherwise fail in the same
  // way.
  std::filesystem::remove_all(path);

  ASSERT_TRUE(write_meeting(path, m).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "meeting.json.tmp"));
  // Inside dazo this name finds dazo::testing, which hides the test framework's global namespace
  // of the same name.
  const std::string text = testing::slurp(path);
  EXPECT_EQ(text.back(), '}');
  auto back = read_meeting(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);

  struct Case {
    std::string content;
    bool ok;
    StorageError::Kind kind;
  };
  // Tells the two kinds of failure apart: text that is valid UTF-8 but not a meeting is Corrupt,
  // while a byte such as FF that can't occur in UTF-8 is reported as Io. The kind in the first row
  // is not looked at.
  const Case cases[] = {
      {text + "\n  ", true, {}},
      {"\xEF\xBB\xBF" + text, false, StorageError::Kind::Corrupt},
      {"{\"id\":\"\xFF\"}", false, StorageError::Kind::Io},
      {"{}", false, StorageError::Kind::Corrupt},
  };
  for (const Case& c : cases) {
    // Writes the raw bytes without going through write_meeting, which is how content that the
    // writer would not produce gets into the file.
    testing::put(path, c.content);
    auto r = read_meeting(path);
    ASSERT_EQ(r.ok(), c.ok) << c.content;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, c.kind) << c.content;
    }
  }
  // The message is a fixed prefix followed by the system's own text for the error.
  auto missing = read_meeting(dir / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(display_text(missing.error()), "файл встречи: No such file or directory");
}

}  // namespace
}  // namespace dazo
