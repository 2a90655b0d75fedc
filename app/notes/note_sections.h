// The note as a sequence of level-2 Markdown sections: the pure text work
// behind every section-wise change of "note.md" and the AI prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dazo {

// The heading of the transcript section. The transcription job alone writes
// it: a lost transcript costs a new paid transcription.
inline constexpr std::string_view kTranscriptHeading = "Расшифровка";

struct NoteSection {
  // Text after "## ", trimmed; none for the part before the first heading.
  std::optional<std::string> heading;
  // The section's lines joined with "\n" and trimmed, its heading line included.
  std::string text;

  friend bool operator==(const NoteSection&, const NoteSection&) = default;
};

// The note's lines: each ends at "\n", a "\r" before it dropped; text after
// the last "\n" is a last line when not empty (a final "\r" stays in it).
std::vector<std::string_view> split_lines(std::string_view text);

// "```" or "~~~" at the start: the line opens or closes a code fence (either
// kind closes the other; what follows the three characters is ignored).
bool is_fence_line(std::string_view line);

// Sections in note order. Lines end at "\n" (a "\r" before it is dropped);
// "```" or "~~~" at a line start toggles a code fence; outside a fence a line
// starting with "## " opens a section. Blank sections are left out.
std::vector<NoteSection> split_sections(std::string_view note);

// Without every section whose heading equals `heading` byte for byte; the
// heading-less preamble never matches.
std::vector<NoteSection> drop_sections(std::vector<NoteSection> sections, std::string_view heading);

// Non-empty texts joined by one blank line, with one final "\n"; "" when none.
std::string join_sections(const std::vector<NoteSection>& sections);

// join_sections(drop_sections(split_sections(note), heading)).
std::string strip_section(std::string_view note, std::string_view heading);

// Replaces the text of the first section of `heading` with the trimmed
// `section_text` (its "## " line included), or appends it when none matches.
std::string upsert_section(std::string_view note, std::string_view heading,
                           std::string_view section_text);

}  // namespace dazo
