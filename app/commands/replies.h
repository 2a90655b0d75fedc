// The records the commands answer with, and their exact compact JSON forms:
// keys in declaration order, every key written, none as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/build_info.h"
#include "app/store/meeting_store.h"
#include "app/store/records.h"
#include "app/store/settings.h"

namespace dazo {

struct Recording;

// Reply of playback.
struct Playback {
  std::vector<PlaybackTrack> tracks;
  std::uint64_t duration_ms = 0;
  std::vector<float> peaks;
};

// Reply of get_settings.
struct SettingsView {
  Settings settings;
  std::optional<std::string> openrouter_key;  // masked
  std::string meetings_dir;
  std::string default_meetings_dir;
  bool capture_supported = false;
};

// Reply of run_command.
struct CommandResult {
  std::string note;
  std::string heading;
};

// Reply of regroup_speakers.
struct RegroupResult {
  std::string note;
  std::uint64_t voices = 0;
};

// Reply of transcribe_meeting.
struct TranscribeResult {
  std::string note;
  std::uint64_t failed = 0;
  std::optional<std::string> last_error;
  std::uint64_t voices = 0;
  std::optional<std::string> voices_error;
};

// Reply of audio_check_start.
struct AudioCheck {
  std::optional<std::string> mic_error;
  std::optional<std::string> system_error;
  std::string os = std::string(kPlatformOs);  // the platform this binary runs on
};

std::string serialize_reply(const Playback& p);
std::string serialize_reply(const SettingsView& v);
std::string serialize_reply(const CommandResult& r);
std::string serialize_reply(const RegroupResult& r);
std::string serialize_reply(const TranscribeResult& r);
std::string serialize_reply(const AudioCheck& c);
std::string serialize_reply(const MeetingView& v);
std::string serialize_reply(const std::vector<Meeting>& meetings);
// The meeting reply: the Meeting alone.
std::string serialize_meeting_reply(const Meeting& m);
// RecorderStatus: {meeting_id, started_at, paused, system, system_error, position_ms}.
std::string serialize_recorder_status(const Recording& r);
std::string serialize_audio_check(const AudioCheck& c);

// A path as the page sees it: its characters as UTF-8, neither absolute nor
// canonical; each ill-formed byte sequence becomes U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace dazo
