/*
 * Cuts a Markdown note into its level-2 sections and rebuilds it from them. A note goes through
 * the line cutter and the fence test into split_sections; dropping and joining work on that
 * vector, and strip_section and upsert_section chain these steps into whole-note edits. No state
 * is kept between calls. A rebuild also evens out the spacing between sections and drops "\r"
 * before "\n", so untouched sections can change in whitespace.
 */
#include "app/notes/note_sections.h"

#include "core/text.h"

namespace dazo {
namespace {

struct OpenSection {
  std::optional<std::string> heading;
  std::string lines;
  // Tells "no line yet" from "one blank line so far", which `lines` cannot: adding "" and then "a"
  // must give "\na".
  bool empty = true;

  void add(std::string_view line) {
    if (!empty) lines += '\n';
    lines += line;
    empty = false;
  }
};

void close_section(OpenSection& s, std::vector<NoteSection>& out) {
  std::string text = trimmed(s.lines);
  // A section with a heading holds at least its "## " line, so only a blank preamble is dropped
  // here.
  if (!text.empty()) out.push_back({std::move(s.heading), std::move(text)});
  s = OpenSection{};
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\n\nb\n" gives "a", "" and
  // "b".
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));  // a last line without "\n" keeps its "\r"
      break;
    }
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

bool is_fence_line(std::string_view line) {
  return line.starts_with("```") || line.starts_with("~~~");
}

std::vector<NoteSection> split_sections(std::string_view note) {
  std::vector<NoteSection> out;
  OpenSection current;
  bool in_fence = false;
  for (std::string_view line : split_lines(note)) {
    if (is_fence_line(line)) {
      // The fence line itself is still added below. A fence left open keeps later "## " lines
      // inside the current section.
      in_fence = !in_fence;
    } else if (!in_fence && line.starts_with("## ")) {
      close_section(current, out);
      current.heading = trimmed(line.substr(3));
    }
    current.add(line);
  }
  close_section(current, out);
  return out;
}

std::vector<NoteSection> drop_sections(std::vector<NoteSection> sections,
                                       std::string_view heading) {
  std::vector<NoteSection> kept;
  kept.reserve(sections.size());
  for (NoteSection& s : sections) {
    if (s.heading && *s.heading == heading) continue;
    kept.push_back(std::move(s));
  }
  return kept;
}

std::string join_sections(const std::vector<NoteSection>& sections) {
  std::string out;
  for (const NoteSection& s : sections) {
    if (s.text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += s.text;
  }
  if (!out.empty()) out += '\n';
  return out;
}

std::string strip_section(std::string_view note, std::string_view heading) {
  return join_sections(drop_sections(split_sections(note), heading));
}

std::string upsert_section(std::string_view note, std::string_view heading,
                           std::string_view section_text) {
  std::string text = trimmed(section_text);
  std::vector<NoteSection> sections = split_sections(note);
  for (NoteSection& s : sections) {
    if (s.heading && *s.heading == heading) {
      // An empty text makes join_sections skip this section, so the call then removes it.
      s.text = std::move(text);
      return join_sections(sections);
    }
  }
  sections.push_back({std::string(heading), std::move(text)});
  return join_sections(sections);
}

}  // namespace dazo
