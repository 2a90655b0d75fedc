// What the user reads of a transcript: the filter that drops the stock
// phrases speech-to-text models invent over silence and noise (video outros,
// subtitle credits), and the rendering of segments as the "Расшифровка"
// section of the note and as live progress lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/notes/note_sections.h"  // kTranscriptHeading
#include "app/store/records.h"
#include "app/transcribe/records.h"

namespace dazo {

// True for a text of at most 12 words that, fully lower-cased, contains one
// of the known phrases anywhere, inside a longer word too.
bool is_hallucination(std::string_view text);

// "Я", "Собеседники", "Спикер 1" for an unknown speaker, "Спикер {n}".
std::string speaker_label(const Speaker& speaker);

// "HH:MM:SS" of a position; hours are not wrapped, milliseconds dropped.
std::string format_clock(std::uint64_t ms);

// "**{clock} {label}:** {text}".
std::string render_transcript_line(const Segment& segment);

// The live line: as render_transcript_line for Me, "**{clock}** {text}" for
// everyone else (voices are told apart only after recognition).
std::string render_progress_line(const Segment& segment);

// The whole section, heading line included, with a final line break.
// Consecutive close utterances of one speaker share a paragraph.
std::string render_transcript_markdown(const std::vector<Segment>& segments);

}  // namespace dazo
