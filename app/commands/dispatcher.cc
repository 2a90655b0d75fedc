/*
 * Maps a command name to a row of a fixed table and runs that row's handler. dispatch_command
 * finds the row, builds a Context and calls the handler through answer_task, either at once on the
 * calling thread or in a closure given to the runtime. A handler with arguments reads them in
 * order and stops at the first bad one, then calls the command's body and turns the result into
 * JSON text or an error text. Handlers work on the shared AppState, while the table never changes.
 */
#include "app/commands/dispatcher.h"

#include <array>
#include <exception>
#include <optional>

#include "app/ai/ai_job.h"
#include "app/commands/job_registry.h"
#include "app/commands/media_commands.h"
#include "app/commands/meeting_commands.h"
#include "app/commands/recording_commands.h"
#include "app/commands/replies.h"
#include "app/commands/settings_commands.h"
#include "app/keys/key_commands.h"
#include "app/lib/runtime.h"
#include "app/openrouter/openrouter_client.h"
#include "app/speakers/regroup.h"
#include "app/transcribe/job.h"

namespace dazo {
namespace {

// Lives for one handler call. state and app are references and args refers to the call's payload,
// so the Call and the AppState must outlast it.
struct Context {
  AppState& state;
  const App& app;
  Args args;
};

using Handler = Answer (*)(Context&);

// InPlace handlers finish before dispatch_command returns and so hold up its caller; Task handlers
// are handed to the runtime.
enum class Mode { InPlace, Task };

struct Row {
  std::string_view name;
  Mode mode;
  Handler handler;
};

Answer reply_null() { return std::string("null"); }

std::string reply_string(std::string_view s) { return json::quote(s); }

// An error text passes through as it is, without JSON quoting; serialize runs on successful values
// alone.
template <class T, class F>
Answer reply(Result<T, std::string> r, F serialize) {
  if (!r) return err(std::move(r).error());
  return serialize(r.value());
}

Answer reply(Result<void, std::string> r) {
  if (!r) return err(std::move(r).error());
  return reply_null();
}

// One bad marker refuses the whole list, so set_markers never gets part of it; an empty array
// gives an empty list.
Result<std::vector<Marker>, std::string> read_markers(const json::Value& v) {
  if (v.kind != json::Value::Kind::Array) return err(json::invalid_type(v, "a sequence"));
  std::vector<Marker> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto m = marker_from_value(item);
    if (!m) return err(std::move(m).error());
    out.push_back(std::move(m).value());
  }
  return out;
}

// A macro because its return must leave the handler itself. It declares var as a Result, hence the
// * where the value is used, and expands to several statements, so it cannot be the body of an
// unbraced if. With two bad arguments the page hears only of the one read first.
#define DAZO_ARG(var, expr) \
  auto var = (expr);        \
  if (!var) return err(std::move(var).error())

// The lambda settles which serialize_reply is meant: it is called with several types, so the
// template could not deduce F from the bare name.
Answer get_settings_row(Context& c) {
  return reply(get_settings(c.state), [](const SettingsView& v) { return serialize_reply(v); });
}

Answer save_settings_row(Context& c) {
  DAZO_ARG(settings, c.args.record<Settings>("settings", settings_from_value));
  return reply(save_settings(c.state, *settings));
}

Answer set_openrouter_key_row(Context& c) {
  DAZO_ARG(key, c.args.string("key"));
  return reply(set_openrouter_key(*c.state.keys, *key), serialize_key_info);
}

Answer check_openrouter_key_row(Context& c) {
  return reply(check_openrouter_key(*c.state.keys), serialize_key_info);
}

Answer delete_openrouter_key_row(Context& c) { return reply(delete_openrouter_key(*c.state.keys)); }

Answer list_meetings_row(Context& c) {
  return reply(list_meetings(c.state),
               [](const std::vector<Meeting>& m) { return serialize_reply(m); });
}

Answer get_meeting_row(Context& c) {
  DAZO_ARG(id, c.args.string("id"));
  return reply(get_meeting(c.state, *id), [](const MeetingView& v) { return serialize_reply(v); });
}

Answer save_note_row(Context& c) {
  DAZO_ARG(id, c.args.string("id"));
  DAZO_ARG(text, c.args.string("text"));
  return reply(save_note(c.state, *id, *text), serialize_meeting_reply);
}

Answer remove_section_row(Context& c) {
  DAZO_ARG(id, c.args.string("id"));
  DAZO_ARG(heading, c.args.string("heading"));
  return reply(remove_section(c.state, *id, *heading), reply_string);
}

// Answers null whether or not a job was running, and does not wait for the job to end.
Answer cancel_job_row(Context& c) {
  DAZO_ARG(id, c.args.string("id"));
  cancel_job(c.state, *id);
  return reply_null();
}

// An absent or null path goes on as an empty optional instead of being refused.
Answer set_storage_dir_row(Context& c) {
  DAZO_ARG(path, c.args.optional_string("path"));
  return reply(set_storage_dir(c.app, c.state, *path), reply_string);
}

Answer open_folder_row(Context& c) {
  DAZO_ARG(id, c.args.optional_string("id"));
  return reply(open_folder(c.state, *id));
}

Answer rename_meeting_row(Context& c) {
  DAZO_ARG(id, c.args.string("id"));
  DAZO_ARG(title, c.args.string("title"));
  return reply(rename_meeting(c.state, *id, *title), serialize_meeting_reply);
}

Answer delete_meeting_row(Context& c) {
  DAZO_ARG(id, c.args.string("id"));
  return reply(delete_meeting(c.state, *id));
}

Answer add_audio_row(Context& c) {
  DAZO_ARG(path, c.args.string("path"));
  return reply(add_audio(c.state, std::filesystem::path(*path)), serialize_meeting_reply);
}

Answer transcribe_meeting_row(Context& c) {
  DAZO_ARG(id, c.args.string("id"));
  return reply(run_transcription(c.app, c.state, *id),
               [](const TranscribeResult& r) { return serialize_reply(r); });
}

Answer regroup_speakers_row(Context& c) {
  DAZO_ARG(id, c.args.string("id"));
  DAZO_ARG(count, c.args.optional_unsigned("count"));
  return reply(regroup_speakers(c.state, *id, *count),
               [](const RegroupResult& r) { return serialize_reply(r); });
}

// The request is parsed before run_command registers its job, so a malformed one never makes the
// meeting busy.
Answer run_command_row(Context& c) {
  DAZO_ARG(id, c.args.string("id"));
  DAZO_ARG(command, c.args.record<Command>("command", command_from_value));
  return reply(run_command(*c.app, c.state, *id, *command),
               [](const CommandResult& r) { return serialize_reply(r); });
}

Answer recorder_status_row(Context& c) {
  // Held until the text is built, so code that takes the same lock cannot clear or change the
  // recording between the test and the read. With no recording the page gets null.
  std::lock_guard lock(c.state.recording_lock);
  if (!c.state.recording) return reply_null();
  return serialize_recorder_status(*c.state.recording);
}

Answer add_marker_row(Context& c) {
  DAZO_ARG(id, c.args.string("id"));
  DAZO_ARG(ms, c.args.optional_unsigned("ms"));
  DAZO_ARG(text, c.args.optional_string("text"));
  return reply(add_marker(c.state, *id, *ms, *text), serialize_meeting_reply);
}

Answer set_markers_row(Context& c) {
  DAZO_ARG(id, c.args.string("id"));
  DAZO_ARG(markers, c.args.record<std::vector<Marker>>("markers", read_markers));
  return reply(set_markers(c.state, *id, std::move(markers).value()), serialize_meeting_reply);
}

Answer playback_row(Context& c) {
  DAZO_ARG(id, c.args.string("id"));
  return reply(playback(c.state, *id), [](const Playback& p) { return serialize_reply(p); });
}

Answer audio_check_start_row(Context& c) {
  return reply(audio_check_start(c.app, c.state),
               [](const AudioCheck& a) { return serialize_audio_check(a); });
}

Answer audio_check_stop_row(Context& c) {
  audio_check_stop(c.state);
  return reply_null();
}

Answer open_privacy_row(Context& c) {
  DAZO_ARG(what, c.args.string("what"));
  return reply(open_privacy(*what));
}

Answer recorder_start_row(Context& c) {
  return reply(recorder_start(c.app, c.state), serialize_meeting_reply);
}

Answer recorder_pause_row(Context& c) {
  DAZO_ARG(paused, c.args.boolean("paused"));
  return reply(recorder_pause(c.state, *paused));
}

Answer recorder_stop_row(Context& c) { return reply(recorder_stop(c.state), serialize_meeting_reply); }

#undef DAZO_ARG

// The size is written out, so a new command needs both a row and a new count. Too many rows fail
// to compile, but too few leave blank ones with an empty name and a null handler, which a call
// with an empty name would match. cancel_job is InPlace, so it reaches a running job without first
// being scheduled as a task.
constexpr std::array<Row, 28> kRows{{
    {"get_settings", Mode::InPlace, get_settings_row},
    {"save_settings", Mode::InPlace, save_settings_row},
    {"set_openrouter_key", Mode::Task, set_openrouter_key_row},
    {"check_openrouter_key", Mode::Task, check_openrouter_key_row},
    {"delete_openrouter_key", Mode::InPlace, delete_openrouter_key_row},
    {"list_meetings", Mode::InPlace, list_meetings_row},
    {"get_meeting", Mode::InPlace, get_meeting_row},
    {"save_note", Mode::InPlace, save_note_row},
    {"remove_section", Mode::InPlace, remove_section_row},
    {"cancel_job", Mode::InPlace, cancel_job_row},
    {"set_storage_dir", Mode::InPlace, set_storage_dir_row},
    {"open_folder", Mode::InPlace, open_folder_row},
    {"rename_meeting", Mode::InPlace, rename_meeting_row},
    {"delete_meeting", Mode::InPlace, delete_meeting_row},
    {"add_audio", Mode::Task, add_audio_row},
    {"transcribe_meeting", Mode::Task, transcribe_meeting_row},
    {"regroup_speakers", Mode::Task, regroup_speakers_row},
    {"run_command", Mode::Task, run_command_row},
    {"recorder_status", Mode::InPlace, recorder_status_row},
    {"add_marker", Mode::InPlace, add_marker_row},
    {"set_markers", Mode::InPlace, set_markers_row},
    {"playback", Mode::Task, playback_row},
    {"audio_check_start", Mode::InPlace, audio_check_start_row},
    {"audio_check_stop", Mode::InPlace, audio_check_stop_row},
    {"open_privacy", Mode::InPlace, open_privacy_row},
    {"recorder_start", Mode::InPlace, recorder_start_row},
    {"recorder_pause", Mode::InPlace, recorder_pause_row},
    {"recorder_stop", Mode::Task, recorder_stop_row},
}};

const Row* find_row(std::string_view name) {
  for (const auto& row : kRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool runs_as_task(std::string_view name) {
  const Row* row = find_row(name);
  return row != nullptr && row->mode == Mode::Task;
}

void answer_task(const Responder& respond, const std::function<Answer()>& body) {
  std::optional<Answer> answer;
  try {
    answer.emplace(body());
  } catch (...) {
    answer.emplace(err(std::string(kInternalFault)));
  }
  // Kept outside the try: a throw from respond must not lead to a second answer.
  respond(std::move(*answer));
}

// The Call is taken by value, so a caller that moves it in must keep its own copy of the name and
// responder for the NotHandled case.
Dispatch dispatch_command(const std::shared_ptr<AppState>& state, Call call) {
  const Row* row = find_row(call.name);
  if (row == nullptr) return Dispatch::NotHandled;
  if (row->mode == Mode::InPlace) {
    // Capturing by reference works here because answer_task runs the body before it returns.
    answer_task(call.respond, [&] {
      Context context{*state, call.app, Args(call.payload, call.name)};
      return row->handler(context);
    });
    return Dispatch::Handled;
  }
  // Args refers to the payload inside the Call, so the Call has to stay in place until the handler
  // ends. Copies of the closure share this one object.
  auto owned = std::make_shared<Call>(std::move(call));
  state->runtime->spawn([state, owned, handler = row->handler] {
    answer_task(owned->respond, [&] {
      Context context{*state, owned->app, Args(owned->payload, owned->name)};
      return handler(context);
    });
  });
  return Dispatch::Handled;
}

}  // namespace dazo
