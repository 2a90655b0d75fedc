#include "app/store/meeting_store.h"

#include <algorithm>
#include <system_error>

#include "app/notes/note_sections.h"
#include "audio/pcm.h"
#include "core/files.h"
#include "core/text.h"

namespace dazo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordFile = "meeting.json";
constexpr std::string_view kNoteFile = "note.md";
constexpr std::string_view kVoicesFile = "voices.json";
constexpr std::string_view kAudioDir = "audio";
constexpr std::size_t kMaxIdLength = 32;
constexpr std::size_t kMarkerTextLimit = 200;  // characters, not bytes
// Numbered names tried before giving up: a folder where every name is taken
// (one the system misreads, say) must not hold the store's lock for ever.
constexpr unsigned kMaxNumberedName = 10000;

StorageError all_names_taken() { return StorageError::io(std::system_category().message(EEXIST)); }

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

bool valid_track_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would silently cut the path short.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Exists when its metadata can be read; a dangling link counts as taken.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool holds_record(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kRecordFile, ec);
}

StorageError io_error(const std::error_code& ec) { return StorageError::io(ec.message()); }

// A missing note is the empty note; anything else unreadable is an error, so
// an unreadable note is never shown as empty nor overwritten.
Result<std::string, StorageError> read_note(const fs::path& dir) {
  fs::path path = dir / kNoteFile;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::string();
  auto text = read_text_file(path);
  if (!text) return err(StorageError::io(std::move(text).error()));
  return std::move(text).value();
}

// Through a temporary file and a rename, so that a crash or a full disk
// never leaves the note half written.
Result<void, StorageError> write_note_file(const fs::path& dir, std::string_view text) {
  if (auto r = replace_file(dir / kNoteFile, text); !r) {
    return err(StorageError::io(std::move(r).error()));
  }
  return {};
}

template <class F>
Result<Meeting, StorageError> rewrite_record(const fs::path& dir, F&& change) {
  fs::path path = dir / kRecordFile;
  auto m = read_meeting(path);
  if (!m) return m;
  change(*m);
  m->updated_at = DateTime::now();
  if (auto w = write_meeting(path, *m); !w) return err(std::move(w).error());
  return m;
}

void sort_markers(std::vector<Marker>& markers) {
  std::stable_sort(markers.begin(), markers.end(),
                   [](const Marker& a, const Marker& b) { return a.ms < b.ms; });
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

// The last component of a path as a name, or "" when it has none
// ("x/..", "/"); trailing separators and "." components are passed over.
std::string last_name(const fs::path& source) {
  std::string last;
  for (const fs::path& part : source) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (last == ".." || last == "/") return {};
  return last;
}

std::string strip_dots_and_blanks(std::string_view s) {
  std::size_t begin = s.find_first_not_of(". ");
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(". ");
  return std::string(s.substr(begin, end - begin + 1));
}

// "name-2.ext", "name-3.ext", ...: an import never replaces a file already
// in the folder, least of all a recorded track.
std::string numbered_name(const std::string& name, unsigned n) {
  std::size_t dot = name.rfind('.');
  std::string suffix = "-" + std::to_string(n);
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// `inner` equals `outer` or lies below it (both canonical).
bool at_or_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator
    while (i != inner.end() && i->empty()) ++i;
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

}  // namespace

std::string display_text(const StorageError& e) {
  switch (e.kind) {
    case StorageError::Kind::NotFound:
      return "встреча «" + e.value + "» не найдена";
    case StorageError::Kind::EmptyTitle:
      return "название не может быть пустым";
    case StorageError::Kind::Io:
      return "файл встречи: " + e.value;
    case StorageError::Kind::Corrupt:
      return "файл встречи повреждён: " + e.value;
  }
  return e.value;
}

bool same_path(const fs::path& a, const fs::path& b) {
  auto skip = [](const fs::path& part) { return part.empty() || part == "."; };
  auto i = a.begin();
  auto j = b.begin();
  while (true) {
    while (i != a.end() && skip(*i)) ++i;
    while (j != b.end() && skip(*j)) ++j;
    if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
    if (*i != *j) return false;
    ++i;
    ++j;
  }
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto lead = static_cast<unsigned char>(name[i]);
    std::size_t len = std::min(utf8_length(lead), name.size() - i);
    bool replace = false;
    if (len == 1) {
      replace = lead < 0x20 || lead == 0x7F ||
                std::string_view("<>:\"/\\|?*").find(name[i]) != std::string_view::npos;
    } else if (len == 2 && lead == 0xC2) {
      replace = static_cast<unsigned char>(name[i + 1]) <= 0x9F;  // U+0080 to U+009F
    }
    if (replace) {
      out += '_';
    } else {
      out.append(name.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::vector<Marker> normalize_markers(std::vector<Marker> markers) {
  for (Marker& m : markers) {
    m.text = std::string(first_chars(trim(m.text), kMarkerTextLimit));
  }
  return markers;
}

Result<void, std::string> copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return err(ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return err(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(ec.message());
    const fs::path& source = it->path();
    fs::path target = to / source.filename();
    auto status = it->symlink_status(ec);
    if (ec) return err(ec.message());
    if (fs::is_directory(status)) {
      if (auto r = copy_dir_all(source, target); !r) return r;
    } else {
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return err(ec.message());
      if (auto r = flush_to_device(target); !r) return r;
    }
  }
  if (ec) return err(ec.message());
  // The move deletes the original right after the copy.
  return flush_to_device(to);
}

// --- reading ---

Result<fs::path, StorageError> MeetingStore::meeting_dir(std::string_view id) const {
  if (!valid_id(id)) return err(StorageError::not_found(std::string(id)));
  fs::path dir = root_ / id;
  if (!holds_record(dir)) return err(StorageError::not_found(std::string(id)));
  return dir;
}

Result<fs::path, StorageError> MeetingStore::audio_path(std::string_view id,
                                                        std::string_view file) const {
  if (!valid_track_name(file)) return err(StorageError::not_found(std::string(file)));
  auto dir = meeting_dir(id);
  if (!dir) return dir;
  return *dir / kAudioDir / file;
}

bool MeetingStore::track_in_place(const fs::path& track) const {
  // root/<id>/audio/<file>: the three entries below root.
  fs::path entry = track;
  for (int level = 0; level < 3; ++level, entry = entry.parent_path()) {
    std::error_code ec;
    if (entry.empty() || fs::is_symlink(fs::symlink_status(entry, ec))) return false;
  }
  return true;
}

Result<MeetingView, StorageError> MeetingStore::load_meeting(std::string_view id) const {
  auto dir = meeting_dir(id);
  if (!dir) return err(std::move(dir).error());
  auto m = read_meeting(*dir / kRecordFile);
  if (!m) return err(std::move(m).error());
  auto note = read_note(*dir);
  if (!note) return err(std::move(note).error());
  std::error_code ec;
  bool voices = fs::is_regular_file(*dir / kVoicesFile, ec);
  return MeetingView{std::move(m).value(), std::move(note).value(), voices};
}

Result<std::vector<Meeting>, StorageError> MeetingStore::scan_meetings() const {
  std::vector<Meeting> out;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return err(io_error(ec));
  }
  // A failure in the middle of the listing ends it with what was read: no
  // single meeting can make the list fail.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto text = read_text_file(it->path() / kRecordFile);
    if (!text) continue;
    auto m = parse_meeting(*text);
    if (!m) continue;
    out.push_back(std::move(m).value());
  }
  std::stable_sort(out.begin(), out.end(), [](const Meeting& a, const Meeting& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
  return out;
}

Result<Voices, StorageError> MeetingStore::load_voices(std::string_view id) const {
  auto dir = meeting_dir(id);
  if (!dir) return err(std::move(dir).error());
  auto text = read_text_file(*dir / kVoicesFile);
  if (!text) return err(StorageError::io(std::move(text).error()));
  auto voices = parse_voices(*text);
  if (!voices) return err(StorageError::corrupt(std::move(voices).error()));
  return std::move(voices).value();
}

Result<void, StorageError> MeetingStore::save_voices(std::string_view id,
                                                     const Voices& voices) const {
  auto dir = meeting_dir(id);
  if (!dir) return err(std::move(dir).error());
  if (auto r = replace_file(*dir / kVoicesFile, serialize_voices_pretty(voices)); !r) {
    return err(StorageError::io(std::move(r).error()));
  }
  return {};
}

Result<void, StorageError> MeetingStore::remove_voices(std::string_view id) const {
  auto dir = meeting_dir(id);
  if (!dir) return err(std::move(dir).error());
  std::error_code ec;
  fs::remove(*dir / kVoicesFile, ec);
  if (ec) return err(io_error(ec));
  return {};
}

// --- changing ---

template <class F>
Result<Meeting, StorageError> MeetingStore::update(std::string_view id, F&& change) {
  std::lock_guard guard(lock_);
  auto dir = meeting_dir(id);
  if (!dir) return err(std::move(dir).error());
  return rewrite_record(*dir, std::forward<F>(change));
}

template <class F>
Result<std::string, StorageError> MeetingStore::update_note(std::string_view id, F&& compute) {
  std::lock_guard guard(lock_);
  auto dir = meeting_dir(id);
  if (!dir) return err(std::move(dir).error());
  auto note = read_note(*dir);
  if (!note) return err(std::move(note).error());
  std::string next = compute(*note);
  if (auto w = write_note_file(*dir, next); !w) return err(std::move(w).error());
  // The note stays written when the record cannot be updated.
  if (auto m = rewrite_record(*dir, [](Meeting&) {}); !m) return err(std::move(m).error());
  return next;
}

Result<Meeting, StorageError> MeetingStore::create_meeting(std::string_view title,
                                                           const DateTime& created_at) {
  std::string name = trimmed(title);
  if (name.empty()) return err(StorageError::empty_title());

  std::lock_guard guard(lock_);
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) return err(io_error(ec));

  const std::string base = created_at.format("%Y%m%d-%H%M%S");
  std::string id = base;
  fs::path dir;
  for (unsigned n = 1;; ++n) {
    if (n > kMaxNumberedName) return err(all_names_taken());
    if (n > 1) id = base + "-" + std::to_string(n);
    dir = root_ / id;
    // Any entry of that name, a file or a dangling link included, keeps the name taken.
    if (entry_exists(dir)) continue;
    if (fs::create_directory(dir, ec)) break;
    if (ec && ec != std::errc::file_exists) return err(io_error(ec));
  }
  // A meeting that could not be made whole (a full disk) leaves no folder
  // behind to take its name.
  auto abandon = [&](StorageError e) -> Result<Meeting, StorageError> {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return err(std::move(e));
  };
  fs::create_directory(dir / kAudioDir, ec);
  if (ec) return abandon(io_error(ec));
  if (auto w = write_note_file(dir, ""); !w) return abandon(std::move(w).error());

  Meeting m;
  m.id = id;
  m.title = std::move(name);
  m.created_at = created_at;
  m.updated_at = created_at;
  if (auto w = write_meeting(dir / kRecordFile, m); !w) return abandon(std::move(w).error());
  return m;
}

Result<void, StorageError> MeetingStore::remove_meeting(std::string_view id) {
  std::lock_guard guard(lock_);
  auto dir = meeting_dir(id);
  if (!dir) return err(std::move(dir).error());
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) return err(io_error(ec));
  return {};
}

Result<Meeting, StorageError> MeetingStore::set_title(std::string_view id, std::string_view title) {
  std::string name = trimmed(title);
  if (name.empty()) return err(StorageError::empty_title());
  return update(id, [&](Meeting& m) { m.title = std::move(name); });
}

Result<Meeting, StorageError> MeetingStore::write_note(std::string_view id, std::string_view text) {
  std::lock_guard guard(lock_);
  auto dir = meeting_dir(id);
  if (!dir) return err(std::move(dir).error());
  // Read although it is replaced whole: a note that cannot be read was never
  // shown, so whatever the caller saves would overwrite unseen text.
  if (auto note = read_note(*dir); !note) return err(std::move(note).error());
  if (auto w = write_note_file(*dir, text); !w) return err(std::move(w).error());
  return rewrite_record(*dir, [](Meeting&) {});
}

Result<std::string, StorageError> MeetingStore::remove_note_section(std::string_view id,
                                                                    std::string_view heading) {
  return update_note(id, [&](const std::string& note) { return strip_section(note, heading); });
}

Result<std::string, StorageError> MeetingStore::upsert_note_section(std::string_view id,
                                                                    std::string_view heading,
                                                                    std::string_view section) {
  return update_note(
      id, [&](const std::string& note) { return upsert_section(note, heading, section); });
}

Result<Meeting, StorageError> MeetingStore::push_marker(std::string_view id, Marker marker) {
  return update(id, [&](Meeting& m) {
    m.markers.push_back(std::move(marker));
    sort_markers(m.markers);
  });
}

Result<Meeting, StorageError> MeetingStore::replace_markers(std::string_view id,
                                                            std::vector<Marker> markers) {
  markers = normalize_markers(std::move(markers));
  sort_markers(markers);
  return update(id, [&](Meeting& m) { m.markers = std::move(markers); });
}

Result<Meeting, StorageError> MeetingStore::set_recording(std::string_view id, bool recording,
                                                          std::vector<AudioTrack> audio) {
  return update(id, [&](Meeting& m) {
    m.recording = recording;
    m.audio = std::move(audio);
  });
}

Result<Meeting, StorageError> MeetingStore::set_transcribed(std::string_view id,
                                                            const DateTime& at) {
  return update(id, [&](Meeting& m) { m.transcribed_at = at; });
}

Result<Meeting, StorageError> MeetingStore::attach_audio(std::string_view id,
                                                         const fs::path& source,
                                                         std::uint64_t duration_ms) {
  std::string name = last_name(source);
  if (name.empty() || !is_valid_utf8(name)) {
    name = "audio";
  } else {
    name = strip_dots_and_blanks(sanitize_file_name(name));
    if (name.empty()) name = "audio";
  }

  auto target = audio_path(id, name);
  if (!target) return err(std::move(target).error());
  std::string chosen = name;
  for (unsigned n = 2; entry_exists(*target); ++n) {
    if (n > kMaxNumberedName) return err(all_names_taken());
    chosen = numbered_name(name, n);
    target = target->parent_path() / chosen;
  }

  std::error_code ec;
  fs::copy_file(source, *target, fs::copy_options::none, ec);
  if (ec) {
    std::error_code ignored;
    if (ec != std::errc::file_exists) fs::remove(*target, ignored);  // our own partial copy
    return err(io_error(ec));
  }

  return update(id, [&](Meeting& m) {
    m.audio.push_back({chosen, Speaker::unknown(), duration_ms});
  });
}

// --- all meetings at once ---

Result<std::uint64_t, StorageError> MeetingStore::move_meetings(const fs::path& new_root) {
  std::lock_guard guard(lock_);
  std::error_code ec;
  fs::create_directories(new_root, ec);
  if (ec) return err(io_error(ec));

  std::error_code ec_old;
  std::error_code ec_new;
  fs::path old_canon = fs::canonical(root_, ec_old);
  fs::path new_canon = fs::canonical(new_root, ec_new);
  bool same = (!ec_old && !ec_new) ? same_path(old_canon, new_canon) : same_path(root_, new_root);
  if (same) return std::uint64_t{0};
  if (ec_new) new_canon = fs::absolute(new_root, ec_new).lexically_normal();

  fs::directory_iterator it(root_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::uint64_t{0};
    return err(io_error(ec));
  }
  std::vector<std::string> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(io_error(ec));
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !holds_record(it->path())) continue;
    candidates.push_back(std::move(name));
  }
  if (ec) return err(io_error(ec));

  // Nothing moves unless every meeting can: a target inside a meeting folder
  // would make the fallback copy copy the folder into itself without end.
  for (const std::string& name : candidates) {
    std::error_code ec_dir;
    fs::path meeting_canon = fs::canonical(root_ / name, ec_dir);
    if (ec_dir) meeting_canon = fs::absolute(root_ / name, ec_dir).lexically_normal();
    if (at_or_inside(new_canon, meeting_canon)) {
      return err(
          StorageError::io("новая папка лежит внутри записи «" + name + "» — выбери другую папку"));
    }
    if (entry_exists(new_root / name)) {
      return err(
          StorageError::io("в новой папке уже есть запись «" + name + "» — выбери пустую папку"));
    }
  }

  for (const std::string& name : candidates) {
    fs::path from = root_ / name;
    fs::path to = new_root / name;
    fs::rename(from, to, ec);
    if (!ec) continue;
    // Another volume: copy, then delete the original.
    if (auto r = copy_dir_all(from, to); !r) {
      // The check pass saw nothing of this name, so the partial copy is ours;
      // left behind, it would make every retry refuse the folder as taken.
      std::error_code ignored;
      fs::remove_all(to, ignored);
      return err(StorageError::io(std::move(r).error()));
    }
    fs::remove_all(from, ec);
    if (ec) return err(io_error(ec));
  }
  return static_cast<std::uint64_t>(candidates.size());
}

Result<StaleRepair, StorageError> MeetingStore::close_stale_recordings() {
  auto listed = scan_meetings();
  if (!listed) return err(std::move(listed).error());
  StaleRepair out;
  // One damaged meeting must not block the repair of the others, at every start.
  for (const Meeting& listed_meeting : *listed) {
    if (!listed_meeting.recording) continue;
    // The tracks were listed with no length when the recording began; what
    // each file holds up to the cut is its length now (a length of 0 would
    // make playback's duration and waveform wrong, and they are cached).
    auto repaired = update(listed_meeting.id, [&](Meeting& m) {
      m.recording = false;
      for (auto& track : m.audio) {
        auto path = audio_path(m.id, track.file);
        // Mending writes to the file: never through a link out of the meeting.
        if (!path || !track_in_place(*path)) continue;
        if (auto samples = mend_wav_length(*path)) track.duration_ms = *samples / 16;
      }
    });
    if (repaired) {
      out.repaired.push_back(listed_meeting.id);
    } else {
      out.failures.emplace_back(listed_meeting.id, std::move(repaired).error());
    }
  }
  return out;
}

}  // namespace dazo
