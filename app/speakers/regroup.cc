/*
 * Reruns speaker assignment over a meeting's stored voice vectors, without transcribing or
 * embedding again, then renders the resulting segments into the note and returns the updated note
 * with the highest voice number.
 */
#include "app/speakers/regroup.h"

#include "app/commands/job_registry.h"
#include "app/lib/runtime.h"
#include "app/notes/note_sections.h"
#include "app/speakers/speakers.h"
#include "app/store/meeting_store.h"
#include "app/transcribe/transcript.h"

namespace dazo {

Result<RegroupResult, std::string> regroup_speakers(AppState& state, const std::string& id,
                                                    std::optional<std::uint64_t> count) {
  auto guard = begin_job(state, id);
  if (!guard) return err(std::move(guard).error());
  auto voices = state.store_handle()->load_voices(id);
  if (!voices) return err(std::string(kNoVoiceData));
  ClusterOptions options;
  // Absent and 0 both leave `fixed` false; a count of 3 gives `fixed` true and `count` 3.
  options.fixed = count.has_value() && *count != 0;
  options.count = count.value_or(0);
  options.threshold = 0.0f;
  // The records are moved into the closure, so `voices->segments` must not be read after this.
  auto segments =
      state.runtime
          ->blocking("regroup_speakers", [records = std::move(voices->segments),
                                          options] { return assign_speakers(records, options); })
          .wait();
  if (!segments) return err(std::move(segments).error());
  auto note = state.store_handle()->upsert_note_section(id, kTranscriptHeading,
                                                        render_transcript_markdown(*segments));
  if (!note) return err(display_text(note.error()));
  return RegroupResult{std::move(note).value(), highest_voice(*segments)};
}

}  // namespace dazo
