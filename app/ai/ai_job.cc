#include "app/ai/ai_job.h"

#include "app/commands/job_registry.h"
#include "app/keys/key_commands.h"
#include "app/notes/note_sections.h"
#include "app/openrouter/chat_stream.h"
#include "app/store/meeting_store.h"
#include "app/store/settings.h"

namespace dazo {

Result<CommandResult, std::string> run_command(AppHandle& app, AppState& state, std::string_view id,
                                               const Command& command,
                                               const OpenRouterConfig& config) {
  auto key = require_key(*state.keys);
  if (!key) return err(std::move(key).error());
  // Held to the end on every path: its destruction frees the meeting before
  // the caller answers, so the page can start the next job at once.
  auto job = begin_job(state, id);
  if (!job) return err(std::move(job).error());
  auto settings = read_settings(state.settings_path);
  if (!settings) return err(std::move(settings).error());

  auto view = state.store_handle()->load_meeting(id);
  if (!view) return err(display_text(view.error()));
  auto title = section_title(command);
  if (!title) return err(std::string(display_text(title.error())));
  // The section being rewritten is not shown to the model.
  auto prompt = build_prompt(command, strip_section(view->note, *title));
  if (!prompt) return err(std::string(display_text(prompt.error())));

  const OpenRouterClient client = new_openrouter_client(std::move(key).value(), config);
  const std::stop_token stop = job->token();
  if (stop.stop_requested()) return err(std::string(kAskCancelled));
  auto answer = stream_chat(
      client, app,
      ChatRequest{std::string(id), prompt->title, settings->ai_model, prompt->system, prompt->user},
      stop);
  // An answer that has arrived whole is written even when the cancel came
  // just after it.
  if (!answer) {
    if (stop.stop_requested()) return err(std::string(kAskCancelled));
    return err(answer.error().display_text());
  }

  // Copied again: the folder may have been replaced while the answer streamed.
  auto note = state.store_handle()->upsert_note_section(
      id, prompt->title, render_section(prompt->title, answer->content));
  if (!note) return err(display_text(note.error()));
  return CommandResult{std::move(note).value(), std::move(prompt->title)};
}

}  // namespace dazo
