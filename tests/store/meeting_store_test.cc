/*
 * Tests for the store that keeps each meeting in its own folder, with a JSON record, a note, an
 * optional voices file and an "audio" folder. They drive it through its public calls on a real
 * temporary directory and then check both the returned value and the files on disk. Many cases
 * prepare the disk by hand with broken records, pipes, links, taken names or leftover temporary
 * files, to pin down which error comes back and what must stay untouched. The later tests cover
 * repair after an interrupted recording and moving the whole store to another folder or file
 * system.
 */
#include "app/store/meeting_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "app/notes/note_sections.h"
#include "audio/pcm.h"
#include "tests/store/test_support.h"

namespace dazo {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::ScopedTz;
using testing::slurp;
using testing::TempDir;

// 2025-03-14T09:00:00Z
constexpr std::int64_t kT0 = 1741942800;

// Member order matters: the time zone is fixed first, then the temporary directory exists before
// `root_` is built from it and `store_` from `root_`. The root folder itself is not created here,
// so tests also cover a store whose folder does not exist yet.
class StoreTest : public ::testing::Test {
 protected:
  ScopedTz tz_{"UTC0"};
  TempDir dir_;
  fs::path root_ = dir_ / "meetings";
  MeetingStore store_{root_};

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded and
  // an empty Meeting returned; the test goes on with an empty id.
  Meeting create(const char* title = "Встреча", std::int64_t at = kT0) {
    auto m = store_.create_meeting(title, DateTime::from_unix(at));
    if (!m) ADD_FAILURE() << display_text(m.error());
    return m ? *m : Meeting{};
  }
  fs::path dir_of(const Meeting& m) const { return root_ / m.id; }
};

TEST_F(StoreTest, CreateMeeting) {
  EXPECT_FALSE(fs::exists(root_));
  Meeting a = create("  Планёрка ");
  // The id is the creation time to the second, so meetings made within one second collide and get
  // -2, -3 and so on.
  EXPECT_EQ(a.id, "20250314-090000");
  EXPECT_EQ(a.title, "Планёрка");
  EXPECT_EQ(a.created_at, DateTime::from_unix(kT0));
  EXPECT_EQ(a.updated_at, a.created_at);
  EXPECT_TRUE(fs::is_directory(dir_of(a) / "audio"));
  EXPECT_EQ(slurp(dir_of(a) / "note.md"), "");
  EXPECT_EQ(*read_meeting(dir_of(a) / "meeting.json"), a);

  EXPECT_EQ(create().id, "20250314-090000-2");
  EXPECT_EQ(create().id, "20250314-090000-3");
  // Any entry of the name keeps it taken, a plain file too.
  put(root_ / "20250314-090001", "x");
  EXPECT_EQ(create("t", kT0 + 1).id, "20250314-090001-2");

  // Blank includes Unicode spaces such as U+3000, not just ASCII ones. The title is refused before
  // any folder is made.
  auto blank = store_.create_meeting(" \t\u3000", DateTime::from_unix(kT0 + 5));
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(display_text(blank.error()), "название не может быть пустым");
  EXPECT_FALSE(fs::exists(root_ / "20250314-090005"));
}

TEST_F(StoreTest, IdsAndTrackNames) {
  Meeting m = create();
  fs::create_directories(root_ / "20250101-000000/meeting.json");  // a folder, not a file
  // Records where a traversal would land: only the id's form keeps them out.
  put(dir_ / "x/meeting.json", slurp(dir_of(m) / "meeting.json"));
  put(root_ / "2025_03_14/meeting.json", slurp(dir_of(m) / "meeting.json"));
  // The first four fail on the form of the id, two of them although a valid record lies at that
  // path. The fifth is well formed but has no folder, and the last has a folder where the record
  // file should be. All give the same error.
  const std::string ids[] = {"",     std::string(33, '1'), "2025_03_14",
                             "../x", "20991231-000000",    "20250101-000000"};
  for (const std::string& id : ids) {
    auto r = store_.load_meeting(id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(display_text(r.error()), "встреча «" + id + "» не найдена");
    EXPECT_EQ(store_.set_title(id, "x").error(), StorageError::not_found(id));
  }
  // A NUL would cut the path short at the system call.
  const std::string names[] = {"", ".", "..", "a/b", "a\\b", "c:x", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    // The error carries the track name when the name is bad, and the meeting id when the meeting
    // is missing, as the line after the loop shows.
    EXPECT_EQ(store_.audio_path(m.id, name).error(), StorageError::not_found(name)) << name;
  }
  EXPECT_EQ(store_.audio_path("nope", "a").error(), StorageError::not_found("nope"));
  // No such file has been written: a path is given for a valid name whether or not the track
  // exists.
  EXPECT_EQ(*store_.audio_path(m.id, "me.wav"), dir_of(m) / "audio" / "me.wav");
  // The title is judged before the id.
  EXPECT_EQ(store_.set_title("nope", " ").error(), StorageError::empty_title());
}

TEST_F(StoreTest, ScanOrderAndSkips) {
  // A root folder that does not exist yet is an empty list, not an error; a root that is a plain
  // file, further down, is an error.
  auto empty = store_.scan_meetings();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  Meeting a = create("a", kT0);
  Meeting a2 = create("a2", kT0);
  Meeting b = create("b", kT0 + 60);
  // 10:00+03:00 is 07:00Z, earlier than 08:30Z of the same day.
  put(root_ / "x1/meeting.json",
      R"({"id":"x1","title":"t","created_at":"2025-03-14T10:00:00+03:00",)"
      R"("updated_at":"2025-03-14T10:00:00+03:00","audio":[]})");
  put(root_ / "x2/meeting.json",
      R"({"id":"x2","title":"t","created_at":"2025-03-14T08:30:00+00:00",)"
      R"("updated_at":"2025-03-14T08:30:00Z","audio":[]})");
  put(root_ / "broken/meeting.json", "{");
  put(root_ / "loose.txt", "x");
  fs::create_directories(root_ / "empty");

  auto listed = store_.scan_meetings();
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> ids;
  for (const Meeting& m : *listed) ids.push_back(m.id);
  // Newest first by instant, not by the text of the date: 09:01, 09:00 twice, 08:30, 07:00. For
  // equal times the larger id comes first, so the one ending in -2 precedes the plain one. The
  // broken record, the loose file and the folder without a record are skipped without failing the
  // scan.
  EXPECT_EQ(ids, (std::vector<std::string>{b.id, a2.id, a.id, "x2", "x1"}));

  MeetingStore on_file(dir_ / "file");
  put(dir_ / "file", "x");
  auto failed = on_file.scan_meetings();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, StorageError::Kind::Io);
}

TEST_F(StoreTest, RecordChanges) {
  Meeting m = create();
  auto renamed = store_.set_title(m.id, "  Итоги ");
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->title, "Итоги");
  // Creation stamped the record with kT0, while a change stamps it with a later time.
  EXPECT_GT(renamed->updated_at, m.updated_at);

  std::vector<AudioTrack> tracks{{"me.wav", Speaker::me(), 0},
                                 {"others.wav", Speaker::others(), 0}};
  auto rec = store_.set_recording(m.id, true, tracks);
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(rec->recording);
  EXPECT_EQ(rec->audio, tracks);
  // The list of tracks is replaced, not merged: others.wav is gone from the record.
  auto stopped = store_.set_recording(m.id, false, {{"me.wav", Speaker::me(), 1200}});
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->audio.size(), 1u);

  auto done = store_.set_transcribed(m.id, DateTime::from_unix(kT0 + 9));
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->transcribed_at, DateTime::from_unix(kT0 + 9));
  // What a change returns must equal what is then read back from disk.
  EXPECT_EQ(store_.load_meeting(m.id)->meeting, *done);

  ASSERT_TRUE(store_.remove_meeting(m.id).ok());
  EXPECT_FALSE(fs::exists(dir_of(m)));
  EXPECT_EQ(store_.remove_meeting(m.id).error(), StorageError::not_found(m.id));
}

TEST_F(StoreTest, Markers) {
  Meeting m = create();
  std::string cyrillic;
  // This letter takes two bytes in UTF-8, so a limit counted in bytes would keep 100 of them
  // instead of 200, and an odd limit would cut one in half.
  for (int i = 0; i < 250; ++i) cyrillic += "ж";
  // Replacing trims each text, cuts it to 200 characters and sorts by time. The sort is stable:
  // the two markers at 10 and the two at 50 keep their input order. A marker whose text is blank
  // stays, with an empty text.
  auto replaced = store_.replace_markers(
      m.id, {{50, "  итог  "}, {10, cyrillic}, {50, "   "}, {10, "second at 10"}});
  ASSERT_TRUE(replaced.ok());
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "ж";
  EXPECT_EQ(replaced->markers,
            (std::vector<Marker>{{10, first200}, {10, "second at 10"}, {50, "итог"}, {50, ""}}));

  auto pushed = store_.push_marker(m.id, {10, "  as is "});
  ASSERT_TRUE(pushed.ok());
  // Pushing leaves the text as given, spaces included, and puts the marker after those of the same
  // time: 10, 10, then this one at index 2, before the two at 50.
  EXPECT_EQ(pushed->markers[2], (Marker{10, "  as is "}));
  EXPECT_EQ(pushed->markers.size(), 5u);

  // The no-break space U+00A0 is trimmed like an ordinary one.
  EXPECT_EQ(normalize_markers({{1, " a\u00a0"}}), (std::vector<Marker>{{1, "a"}}));
}

TEST_F(StoreTest, NoteOperations) {
  Meeting m = create();
  const fs::path note = dir_of(m) / "note.md";

  ASSERT_TRUE(store_.write_note(m.id, "intro\n## A\na\n").ok());
  EXPECT_EQ(slurp(note), "intro\n## A\na\n");
  auto up = store_.upsert_note_section(m.id, "Расшифровка", "## Расшифровка\n\nтекст\n");
  ASSERT_TRUE(up.ok());
  // write_note keeps the text byte for byte, while a section change also puts one blank line
  // between sections: "intro" and "## A" were adjacent before.
  EXPECT_EQ(*up, "intro\n\n## A\na\n\n## Расшифровка\n\nтекст\n");
  EXPECT_EQ(slurp(note), *up);
  // Every change of the note is a change of the meeting, on file too.
  const DateTime after_upsert = read_meeting(dir_of(m) / "meeting.json")->updated_at;
  EXPECT_GT(after_upsert, m.updated_at);
  auto removed = store_.remove_note_section(m.id, "A");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, "intro\n\n## Расшифровка\n\nтекст\n");
  EXPECT_GT(read_meeting(dir_of(m) / "meeting.json")->updated_at, after_upsert);
  EXPECT_FALSE(fs::exists(dir_of(m) / "note.md.tmp"));

  fs::remove(note);
  // A missing note reads as empty, and removing a section from it succeeds and creates the file.
  EXPECT_EQ(store_.load_meeting(m.id)->note, "");
  auto from_nothing = store_.remove_note_section(m.id, "A");
  ASSERT_TRUE(from_nothing.ok());
  EXPECT_EQ(*from_nothing, "");
  EXPECT_TRUE(fs::exists(note));

  // An unreadable note is neither shown as empty nor overwritten.
  put(note, "## A\n\xFF\n");
  EXPECT_EQ(store_.load_meeting(m.id).error().kind, StorageError::Kind::Io);
  EXPECT_EQ(store_.upsert_note_section(m.id, "A", "## A\nx").error().kind, StorageError::Kind::Io);
  EXPECT_EQ(store_.remove_note_section(m.id, "A").error().kind, StorageError::Kind::Io);
  EXPECT_EQ(store_.write_note(m.id, "new").error().kind, StorageError::Kind::Io);
  EXPECT_EQ(slurp(note), "## A\n\xFF\n");

  // The note is replaced whole: a write that cannot finish leaves the old note.
  put(note, "old");
  // A non-empty folder at the temporary name stops the new text from being written there, so the
  // step that replaces note.md is not reached.
  fs::create_directories(dir_of(m) / "note.md.tmp/blocker");
  EXPECT_EQ(store_.write_note(m.id, "new").error().kind, StorageError::Kind::Io);
  EXPECT_EQ(slurp(note), "old");
  fs::remove_all(dir_of(m) / "note.md.tmp");

  // The note is written before the record is read, and stays written.
  put(dir_of(m) / "meeting.json", "{");
  // The call reports the corrupt record although the text was saved, so a caller must not take
  // this error to mean that the note is unchanged.
  auto corrupt = store_.write_note(m.id, "kept");
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().kind, StorageError::Kind::Corrupt);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(display_text(corrupt.error()).rfind("файл встречи повреждён: ", 0), 0u);
  EXPECT_EQ(slurp(note), "kept");
}

// Opening a pipe for reading waits until someone opens it for writing, and reading /dev/zero never
// ends. The store must therefore look at the kind of file before it reads, or one odd entry would
// hang the whole list.
TEST_F(StoreTest, SpecialFilesNeverBlock) {
  Meeting m = create();
  Meeting fifo_record = create("fifo", kT0 + 1);
  fs::remove(dir_of(fifo_record) / "meeting.json");
  ASSERT_EQ(::mkfifo((dir_of(fifo_record) / "meeting.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_of(m) / "voices.json").c_str(), 0600), 0);
  fs::create_directories(root_ / "stray");
  ASSERT_EQ(::mkfifo((root_ / "stray/meeting.json").c_str(), 0600), 0);
  fs::create_directories(root_ / "zero");
  fs::create_symlink("/dev/zero", root_ / "zero/meeting.json");

  // Each call runs apart, so that a blocked read fails the test instead of hanging it.
  auto bounded = [](auto call) {
    auto pending = std::async(std::launch::async, call);
    bool ready = pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!ready) ADD_FAILURE() << "blocked on a special file";
    // The future returned by std::async waits for its thread when destroyed, so leaving the test
    // normally would hang as well.
    if (!ready) std::abort();  // the blocked thread could never be joined
    return pending.get();
  };
  auto listed = bounded([&] { return store_.scan_meetings(); });
  ASSERT_TRUE(listed.ok());
  // Only `m` is listed. The pipe at its voices.json does not matter to the scan, while the three
  // folders whose record is a pipe or a device are skipped.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, m.id);
  EXPECT_TRUE(bounded([&] { return store_.close_stale_recordings(); }).ok());
  EXPECT_EQ(bounded([&] { return store_.load_voices(m.id); }).error(),
            StorageError::io(std::string(kNotRegularFile)));
  // A record that is not a regular file counts as no meeting at all, whereas the same fault in the
  // note or the voices of an existing meeting is reported as an I/O error.
  EXPECT_EQ(bounded([&] { return store_.load_meeting(fifo_record.id); }).error(),
            StorageError::not_found(fifo_record.id));

  fs::remove(dir_of(m) / "note.md");
  ASSERT_EQ(::mkfifo((dir_of(m) / "note.md").c_str(), 0600), 0);
  EXPECT_EQ(bounded([&] { return store_.load_meeting(m.id); }).error(),
            StorageError::io(std::string(kNotRegularFile)));
  // Writing is refused too, so the pipe is not replaced by a regular file.
  EXPECT_EQ(bounded([&] { return store_.write_note(m.id, "x"); }).error(),
            StorageError::io(std::string(kNotRegularFile)));
}

TEST_F(StoreTest, AFolderAtATemporaryName) {
  Meeting m = create();
  const fs::path record_tmp = dir_of(m) / "meeting.json.tmp";
  const fs::path note_tmp = dir_of(m) / "note.md.tmp";

  // An empty one is debris of ours: it goes, and the change is made.
  fs::create_directory(record_tmp);
  fs::create_directory(note_tmp);
  ASSERT_TRUE(store_.set_title(m.id, "Итоги").ok());
  ASSERT_TRUE(store_.write_note(m.id, "## Итоги").ok());
  EXPECT_FALSE(fs::exists(record_tmp));
  EXPECT_FALSE(fs::exists(note_tmp));
  EXPECT_EQ(store_.load_meeting(m.id)->meeting.title, "Итоги");

  // One with something in it is not ours to remove: a clear error naming it,
  // and the record and the note stay as they were.
  put(record_tmp / "keep.txt", "x");
  put(note_tmp / "keep.txt", "x");
  const struct {
    const char* name;
    // Each change returns just its error, so that the record and the note can share one check.
    std::function<StorageError()> change;
    fs::path tmp;
  } cases[] = {
      {"record", [&] { return store_.set_title(m.id, "Другое").error(); }, record_tmp},
      {"note", [&] { return store_.write_note(m.id, "другое").error(); }, note_tmp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_text(c.change()),
              "файл встречи: на месте временного файла " + c.tmp.string() +
                  " стоит папка, и в ней что-то есть — перенеси или удали её");
    // The refusal must not have emptied the folder, not even in part.
    EXPECT_EQ(slurp(c.tmp / "keep.txt"), "x");
  }
  auto view = store_.load_meeting(m.id);
  EXPECT_EQ(view->meeting.title, "Итоги");
  EXPECT_EQ(view->note, "## Итоги");
}

// Each change reads, changes and rewrites a whole file: without the lock,
// concurrent changes of the record or of the note lose each other's work.
TEST_F(StoreTest, ChangesOfOneMeetingAreSerialised) {
  constexpr int kThreads = 3;
  constexpr int kEach = 100;
  const struct {
    const char* name;
    // Each call gets a different `n`, so a lost update shows up as a missing marker or section.
    std::function<bool(const std::string& id, int n)> change;
    std::function<std::size_t(const MeetingView&)> count;
  } cases[] = {
      {"markers of the record",
       [&](const std::string& id, int n) {
         return store_.push_marker(id, {static_cast<std::uint64_t>(n), "m"}).ok();
       },
       [](const MeetingView& v) { return v.meeting.markers.size(); }},
      {"sections of the note",
       [&](const std::string& id, int n) {
         // The heading must be unique, since an upsert under an existing heading would replace
         // that section and lower the count.
         const std::string heading = "Раздел " + std::to_string(n);
         return store_.upsert_note_section(id, heading, "## " + heading + "\n\nтекст").ok();
       },
       [](const MeetingView& v) { return split_sections(v.note).size(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m = create();
    std::atomic<int> failed = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while threads run. The rest can be
      // captured by reference, as the threads are joined before those objects go away.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Thread numbers give separate ranges: 0 to 99, 100 to 199 and 200 to 299. Failures are
          // only counted here and judged after the join.
          if (!c.change(m.id, t * kEach + i)) ++failed;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    auto view = store_.load_meeting(m.id);
    ASSERT_TRUE(view.ok());
    // 3 * 100 = 300 entries, so not one change was overwritten by another thread.
    EXPECT_EQ(c.count(*view), static_cast<std::size_t>(kThreads * kEach));
  }
}

TEST_F(StoreTest, NumberedNamesEnd) {
  // Every name is taken when the folder's text is cut short at a NUL.
  fs::create_directories(root_);
  // System calls read the path up to the NUL, so whichever numbered name is appended, they see the
  // root itself, which exists. The search for a free name must give up in the end instead of
  // looping for ever.
  MeetingStore cut(fs::path(root_.native() + std::string("\0x", 2)));
  auto made = cut.create_meeting("t", DateTime::from_unix(kT0));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), StorageError::io("File exists"));

  // The same for a track's name: a folder that holds every numbered name.
  Meeting m = create();
  const fs::path audio = dir_of(m) / "audio";
  // The names run "a", "a-2" to "a-10000", without "a-1", the same numbering the store uses.
  for (unsigned n = 1; n <= 10000; ++n) {
    const fs::path taken = audio / (n == 1 ? std::string("a") : "a-" + std::to_string(n));
    // O_EXCL makes open fail on a name that already exists; close then gets -1 and fails too, so
    // one check covers both calls.
    ASSERT_EQ(::close(::open(taken.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), 0) << taken;
  }
  put(dir_ / "src/a", "bytes");
  auto attached = store_.attach_audio(m.id, dir_ / "src/a", 1);
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error(), StorageError::io("File exists"));
  // The record must not list a track whose file was never stored.
  EXPECT_TRUE(store_.load_meeting(m.id)->meeting.audio.empty());
}

TEST_F(StoreTest, Voices) {
  Meeting m = create();
  EXPECT_FALSE(store_.load_meeting(m.id)->voices);
  // Loading voices that were never saved is an I/O error, while the meeting itself still loads and
  // just shows that it has none.
  EXPECT_EQ(store_.load_voices(m.id).error().kind, StorageError::Kind::Io);
  Voices v{{{0, 10, Speaker::others(), "да", "AAAAAA=="}}};
  ASSERT_TRUE(store_.save_voices(m.id, v).ok());
  EXPECT_TRUE(store_.load_meeting(m.id)->voices);
  EXPECT_EQ(*store_.load_voices(m.id), v);
  EXPECT_FALSE(fs::exists(dir_of(m) / "voices.json.tmp"));
  // Valid JSON of the wrong shape: the error is Corrupt, not Io, as the file could be read.
  put(dir_of(m) / "voices.json", "[]");
  EXPECT_EQ(store_.load_voices(m.id).error().kind, StorageError::Kind::Corrupt);
}

TEST_F(StoreTest, AttachAudio) {
  Meeting m = create();
  struct Case {
    std::string source_name;
    std::string stored;
  };
  // Forbidden characters each become an underscore, and spaces and dots are stripped from both
  // ends. A name with nothing left becomes "audio". The control character U+0085 is two bytes in
  // UTF-8 but gives one underscore, so the replacement works on characters.
  const Case cases[] = {
      {"Итоги: план?.m4a", "Итоги_ план_.m4a"},
      {"  ..запись.mp3. ", "запись.mp3"},
      {"....", "audio"},
      {"a\x7f\u0085b.wav", "a__b.wav"},
  };
  std::vector<AudioTrack> expected;
  for (const Case& c : cases) {
    const fs::path source = dir_ / "src" / c.source_name;
    put(source, "bytes of " + c.source_name);
    auto r = store_.attach_audio(m.id, source, 42);
    ASSERT_TRUE(r.ok()) << display_text(r.error());
    expected.push_back({c.stored, Speaker::unknown(), 42});
    // Tracks are appended in the order they were attached, with the length passed by the caller
    // and an unknown speaker.
    EXPECT_EQ(r->audio, expected);
    EXPECT_EQ(slurp(dir_of(m) / "audio" / c.stored), "bytes of " + c.source_name);
  }
  EXPECT_EQ(sanitize_file_name("a<b>c\"d|e*f\\g/h\x01"), "a_b_c_d_e_f_g_h_");

  // A recorded track of the same name is never replaced.
  put(dir_of(m) / "audio/me.wav", "recorded");
  // Neither file is in the record: a name is taken if it is on disk, listed or not. The number
  // goes before the extension, so the first free name is me-3.wav.
  put(dir_of(m) / "audio/me-2.wav", "also taken");
  put(dir_ / "import/me.wav", "imported");
  auto clash = store_.attach_audio(m.id, dir_ / "import/me.wav", 1);
  ASSERT_TRUE(clash.ok());
  EXPECT_EQ(clash->audio.back().file, "me-3.wav");
  EXPECT_EQ(slurp(dir_of(m) / "audio/me.wav"), "recorded");
  EXPECT_EQ(slurp(dir_of(m) / "audio/me-3.wav"), "imported");

  Meeting other = create("other", kT0 + 1);
  auto failed = store_.attach_audio(other.id, dir_ / "no/such.mp3", 5);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, StorageError::Kind::Io);
  // With no source to copy, neither the record nor the audio folder may keep a trace of the track.
  EXPECT_TRUE(store_.load_meeting(other.id)->meeting.audio.empty());
  EXPECT_FALSE(fs::exists(dir_of(other) / "audio/such.mp3"));
}

TEST_F(StoreTest, StartUpRepair) {
  std::vector<Meeting> made;
  // One second apart, so the four ids differ without a suffix and their order by time is fixed.
  for (int i = 0; i < 4; ++i) made.push_back(create("m", kT0 + i));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store_.set_recording(made[i].id, true, {{"me.wav", Speaker::me(), 0}}).ok());
  }
  const Meeting untouched = store_.load_meeting(made[3].id)->meeting;
  // A meeting whose stored id names no folder cannot be repaired; the rest still are.
  put(root_ / "stray/meeting.json",
      R"({"id":"gone","title":"t","created_at":"2025-03-14T09:00:01.5Z",)"
      R"("updated_at":"2025-03-14T09:00:00Z","audio":[],"recording":true})");

  auto repair = store_.close_stale_recordings();
  // The call succeeds although one meeting failed: failures are returned in a list beside the
  // repaired ids, which come newest first.
  ASSERT_TRUE(repair.ok());
  EXPECT_EQ(repair->repaired, (std::vector<std::string>{made[2].id, made[1].id, made[0].id}));
  ASSERT_EQ(repair->failures.size(), 1u);
  EXPECT_EQ(repair->failures[0].first, "gone");
  EXPECT_EQ(repair->failures[0].second, StorageError::not_found("gone"));
  for (int i = 0; i < 3; ++i) {
    Meeting now = store_.load_meeting(made[i].id)->meeting;
    EXPECT_FALSE(now.recording);
    // With no track file to measure, the stored length is left as it was.
    EXPECT_EQ(now.audio, (std::vector<AudioTrack>{{"me.wav", Speaker::me(), 0}}));  // no file
  }
  // A meeting that was not being recorded must not be rewritten, or its time of change would move
  // at each start.
  EXPECT_EQ(store_.load_meeting(made[3].id)->meeting, untouched);
  EXPECT_EQ(store_.load_meeting(made[3].id)->meeting.updated_at, untouched.updated_at);
}

// A recording cut off between two header refreshes: the header declares 1 s,
// the file holds 2.5 s and a stray byte of a sample being written.
TEST_F(StoreTest, StartUpRepairTakesEachTracksLengthFromItsFile) {
  Meeting m = create("m", kT0);
  ASSERT_TRUE(store_
                  .set_recording(m.id, true,
                                 {{"me.wav", Speaker::me(), 0},
                                  {"others.wav", Speaker::others(), 0},
                                  {"gone.wav", Speaker::others(), 0}})
                  .ok());
  // 16000 samples under the header plus 48000 bytes, which are 24000 samples, make 40000 samples
  // or 2500 ms at 16 per millisecond. The last odd byte is half a sample and must not be counted.
  std::string cut = wav_bytes(Samples(16000, 5)) + std::string(2 * 24000 + 1, '\x01');
  put(dir_of(m) / "audio/me.wav", cut);
  put(dir_of(m) / "audio/others.wav", wav_bytes(Samples(8000, 5)));  // complete
  ASSERT_TRUE(store_.close_stale_recordings().ok());

  Meeting now = store_.load_meeting(m.id)->meeting;
  EXPECT_FALSE(now.recording);
  EXPECT_EQ(now.audio, (std::vector<AudioTrack>{{"me.wav", Speaker::me(), 2500},
                                                {"others.wav", Speaker::others(), 500},
                                                {"gone.wav", Speaker::others(), 0}}));
  // The header now declares what the file holds, so every reader sees it.
  EXPECT_EQ(open_wav(dir_of(m) / "audio/me.wav")->samples(), 40000u);

  // Through a link at the meeting's "audio" folder nothing is mended, and
  // no length is taken.
  Meeting linked = create("linked", kT0 + 1);
  ASSERT_TRUE(store_.set_recording(linked.id, true, {{"me.wav", Speaker::me(), 0}}).ok());
  put(dir_ / "elsewhere/me.wav", cut);
  fs::remove_all(dir_of(linked) / "audio");
  // The folder is swapped for a link after the recording was marked, so the track's path now leads
  // outside the meeting.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_of(linked) / "audio");
  ASSERT_TRUE(store_.close_stale_recordings().ok());
  Meeting repaired = store_.load_meeting(linked.id)->meeting;
  // The flag is cleared all the same; only the measuring and mending of files is held back, which
  // the unchanged bytes below confirm.
  EXPECT_FALSE(repaired.recording);
  EXPECT_EQ(repaired.audio, (std::vector<AudioTrack>{{"me.wav", Speaker::me(), 0}}));
  EXPECT_EQ(slurp(dir_ / "elsewhere/me.wav"), cut);
}

// Two meetings plus a loose file and a folder without a record, the last two being what a move
// must leave behind.
class MoveTest : public StoreTest {
 protected:
  void SetUp() override {
    a_ = create("a", kT0);
    b_ = create("b", kT0 + 1);
    put(root_ / "loose.txt", "x");
    put(root_ / "nomeeting/file", "x");
    put(dir_of(a_) / "audio/me.wav", "wave");
  }
  Meeting a_, b_;
};

TEST_F(MoveTest, SameFolderMovesNothing) {
  // Spelled relative to the working directory, so the target has to be made absolute before it is
  // compared with the root.
  const fs::path rel = fs::relative(root_);
  const fs::path same[] = {root_, root_.string() + "/", root_.string() + "//.", rel};
  for (const fs::path& p : same) {
    auto r = store_.move_meetings(p);
    ASSERT_TRUE(r.ok()) << p;
    EXPECT_EQ(*r, 0u) << p;
  }
  EXPECT_TRUE(fs::exists(dir_of(a_)));
}

TEST_F(MoveTest, MovesMeetingFoldersOnly) {
  const fs::path target = dir_ / "new/place";
  auto r = store_.move_meetings(target);
  ASSERT_TRUE(r.ok()) << display_text(r.error());
  // The count is of meetings moved, not of folder entries; the target's missing parent folders are
  // created on the way.
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(slurp(target / a_.id / "audio/me.wav"), "wave");
  EXPECT_TRUE(fs::exists(target / b_.id / "meeting.json"));
  EXPECT_FALSE(fs::exists(dir_of(a_)));
  EXPECT_TRUE(fs::exists(root_ / "loose.txt"));
  EXPECT_TRUE(fs::exists(root_ / "nomeeting/file"));
  EXPECT_EQ(MeetingStore(target).scan_meetings()->size(), 2u);
}

TEST_F(MoveTest, Refusals) {
  const fs::path taken = dir_ / "taken";
  // A plain file of that name is enough to refuse the move, not just a folder.
  put(taken / b_.id, "a file of that name");
  auto r = store_.move_meetings(taken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(display_text(r.error()),
            "файл встречи: в новой папке уже есть запись «" + b_.id + "» — выбери пустую папку");

  // A target at or inside a meeting folder would be copied into itself.
  const fs::path inside[] = {dir_of(a_), dir_of(a_) / "audio/sub", dir_of(b_) / "."};
  for (const fs::path& p : inside) {
    auto refused = store_.move_meetings(p);
    ASSERT_FALSE(refused.ok()) << p;
    EXPECT_EQ(refused.error().kind, StorageError::Kind::Io);
    EXPECT_NE(display_text(refused.error()).find("внутри записи"), std::string::npos);
  }
  // Both meetings are still in the old root, so the clash on `b_` was found before `a_` was moved.
  EXPECT_EQ(store_.scan_meetings()->size(), 2u);
  EXPECT_TRUE(fs::exists(dir_of(a_) / "audio/me.wav"));
}

TEST_F(MoveTest, MissingRootAndOtherVolume) {
  MeetingStore none(dir_ / "never");
  auto r = none.move_meetings(dir_ / "fresh/sub");
  ASSERT_TRUE(r.ok());
  // A store without a folder has nothing to move, yet the target is created for later use.
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(fs::is_directory(dir_ / "fresh/sub"));

  // /dev/shm is another file system here: the rename fails and the copy runs.
  std::string shm_tmpl = "/dev/shm/dazo-move-XXXXXX";
  if (::mkdtemp(shm_tmpl.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path other = shm_tmpl;
  auto moved = store_.move_meetings(other / "m");
  ASSERT_TRUE(moved.ok()) << display_text(moved.error());
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(slurp(other / "m" / a_.id / "audio/me.wav"), "wave");
  // After a copy the source must be removed as well, so the result looks the same as after a
  // rename.
  EXPECT_FALSE(fs::exists(dir_of(a_)));
  // This folder lies outside `dir_`, so the fixture does not clean it up.
  fs::remove_all(other);
}

TEST_F(MoveTest, FailedCopyLeavesNoPartialCopy) {
  std::string shm_tmpl = "/dev/shm/dazo-move-XXXXXX";
  if (::mkdtemp(shm_tmpl.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path other = shm_tmpl;
  // A link to a folder cannot be copied as file content: the copy of `a_` fails.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_of(a_) / "audio/link");
  auto failed = store_.move_meetings(other);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, StorageError::Kind::Io);
  EXPECT_EQ(slurp(dir_of(a_) / "audio/me.wav"), "wave");
  // The target has no folder for `a_`, not even with the files copied before the link was met; the
  // original keeps its audio.
  EXPECT_FALSE(fs::exists(other / a_.id));

  // So a retry after the cause is gone is not refused as a taken name.
  fs::remove(dir_of(a_) / "audio/link");
  auto retried = store_.move_meetings(other);
  ASSERT_TRUE(retried.ok()) << display_text(retried.error());
  // Holds whether `b_` went over in the first attempt or in the second, so the test does not
  // depend on the order of the move.
  EXPECT_EQ(MeetingStore(other).scan_meetings()->size(), 2u);
  fs::remove_all(other);
}

TEST(CopyDirAll, CopiesTree) {
  TempDir dir;
  put(dir / "from/a.txt", "a");
  put(dir / "from/sub/deeper/b.txt", "b");
  // The copy merges into an existing folder and overwrites files of the same name.
  put(dir / "to/a.txt", "old");
  ASSERT_TRUE(copy_dir_all(dir / "from", dir / "to").ok());
  EXPECT_EQ(slurp(dir / "to/a.txt"), "a");
  EXPECT_EQ(slurp(dir / "to/sub/deeper/b.txt"), "b");
  EXPECT_FALSE(copy_dir_all(dir / "missing", dir / "to2").ok());
}

// The comparison works on the text of the paths, as none of these needs to exist. Doubled slashes,
// "." and a trailing slash are ignored, case is not, a relative path never equals an absolute one,
// and a parent is not the same as its child.
TEST(SamePath, ComponentWise) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/x/y", "/x/y/", true}, {"/x//y", "/x/./y", true}, {"/x/Y", "/x/y", false},
      {"x/y", "/x/y", false},  {"/x", "/x/y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace dazo
