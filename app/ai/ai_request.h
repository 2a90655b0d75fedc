// One AI request: what the user asks for, the title of the note section the
// answer becomes, the prompt sent to the model, and the answer rendered as
// that section. Pure text work; the job that streams the answer and writes
// the note is ai_job.h.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/json.h"

namespace dazo {

struct Command {
  enum class Kind { Summary, Tasks, Review, Custom };

  Kind kind = Kind::Summary;
  std::string text;  // Custom only: the request as typed, not trimmed

  friend bool operator==(const Command&, const Command&) = default;
};

// The request as the page sends it: {"kind": name, "text": …} with the keys in
// any order (others ignored, "kind" or "text" twice refused), or the pair
// [name, text]. The name is "summary", "tasks", "review" or "custom", or in
// the object form also a one-key object {name: null}. "text" is a string for
// "custom" and absent or null for the others. A refusal is the reader's reason.
Result<Command, std::string> command_from_value(const json::Value& v);

// A request that cannot be sent.
enum class AskError {
  EmptyRequest,     // a custom request of white space only
  NoTranscript,     // nothing in the note to work from
  TranscriptTitle,  // a custom request that would be written over the transcript
};

// The Russian sentence the user sees; passed on unchanged.
std::string_view display_text(AskError e);

// "Конспект", "Задачи", "Ревью"; for a custom request the first non-blank
// line of the request, trimmed, cut to 60 characters (then "…"), with its
// first character in upper case. A custom title equal to the transcript's
// heading is refused: the answer would replace the transcript.
Result<std::string, AskError> section_title(const Command& command);

struct Prompt {
  std::string title;
  std::string system;
  std::string user;

  friend bool operator==(const Prompt&, const Prompt&) = default;
};

// The note is given as the model should see it (the job leaves out the
// section being rewritten). Fails on the title first, then on a blank note.
Result<Prompt, AskError> build_prompt(const Command& command, std::string_view note);

// "## {title}\n\n{body}\n": the trimmed answer with every line through
// demote_heading. A code fence the answer leaves open is closed, so that the
// note's later sections do not become part of this one.
std::string render_section(std::string_view title, std::string_view answer);

// A line starting "# " or "## " becomes "### " and the rest after its number
// signs, trimmed; any other line is unchanged. An answer's own headings can
// then never open a note section. Fences are not tracked here.
std::string demote_heading(std::string_view line);

}  // namespace dazo
