/*
 * Pins down how a note is cut at its "## " lines, edited by heading and put together again.
 * split_sections yields an optional preamble followed by headed sections, join_sections turns such
 * a list back into text, and strip_section and upsert_section go from text to text. The tables
 * compare exact strings, so blank lines and the final line feed count.
 */
#include "app/notes/note_sections.h"

#include <gtest/gtest.h>

namespace dazo {
namespace {

using Sections = std::vector<NoteSection>;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, which does not look into an unnamed
// namespace; that is why the namespace is closed around it.
void PrintTo(const NoteSection& s, std::ostream* os) {
  *os << "{" << (s.heading ? "\"" + *s.heading + "\"" : std::string("none")) << ", \"" << s.text
      << "\"}";
}

namespace {

// A preamble has no heading at all, which differs from the empty heading that a "## " line gives.
NoteSection pre(std::string text) { return {std::nullopt, std::move(text)}; }
// The text includes the heading line itself, so "## A\nx" is heading "A" with text "## A\nx".
NoteSection sec(std::string heading, std::string text) {
  return {std::move(heading), std::move(text)};
}

TEST(NoteSections, Split) {
  struct Case {
    const char* name;
    std::string note;
    Sections expected;
  };
  // A heading needs "## " at the very start of a line; a tab after the marks does not do. In the
  // fence case "~~~" ends the block that "```md" began, so "## C" counts again while "## B" stays
  // hidden.
  const Case cases[] = {
      {"empty", "", {}},
      {"blank only", " \n\t\r\n\u3000\n", {}},
      {"preamble only", "  hello\nworld  \n\n", {pre("hello\nworld")}},
      {"no blank preamble", "\n\n## A\nx\n", {sec("A", "## A\nx")}},
      {"crlf", "p\r\n## A\r\nx\r\n", {pre("p"), sec("A", "## A\nx")}},
      {"last line keeps its cr", "## A\nx\r", {sec("A", "## A\nx")}},  // trimmed away at the end
      {"heading trimmed, line kept", "##   Итоги  \nx", {sec("Итоги", "##   Итоги  \nx")}},
      {"heading line last", "## A  ", {sec("A", "## A")}},
      {"not headings", "##A\n ## B\n### C\n##\n##\tD", {pre("##A\n ## B\n### C\n##\n##\tD")}},
      {"empty heading", "## \nx", {sec("", "## \nx")}},
      {"fence hides heading",
       "## A\n```md\n## B\n~~~\n## C\n",
       {sec("A", "## A\n```md\n## B\n~~~"), sec("C", "## C")}},
      {"unclosed fence", "## A\n```\n## B\n## C", {sec("A", "## A\n```\n## B\n## C")}},
      {"inner blanks kept",
       "## A\n\n  x  \n\n\ny\n\n\n## A\nz",
       {sec("A", "## A\n\n  x  \n\n\ny"), sec("A", "## A\nz")}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_sections(c.note), c.expected) << c.name;
}

TEST(NoteSections, StripAndUpsert) {
  const std::string note = "intro\n\n## A\na1\n\n## B\nb\n\n## A\na2\n\n## \ne\n";
  struct Case {
    const char* name;
    std::string result;
    std::string expected;
  };
  // The results are computed while the table is built; the loop below only compares.
  const Case cases[] = {
      {"strip all of a heading", strip_section(note, "A"), "intro\n\n## B\nb\n\n## \ne\n"},
      {"strip unknown normalises", strip_section(" x \r\n\r\n\r\n## B\nb  \n\n", "Z"),
       "x\n\n## B\nb\n"},
      {"strip empty heading", strip_section(note, ""),
       "intro\n\n## A\na1\n\n## B\nb\n\n## A\na2\n"},
      {"preamble never matches", strip_section("intro\n", ""), "intro\n"},
      {"upsert replaces first only", upsert_section(note, "A", "\n## A\nnew\n\n"),
       "intro\n\n## A\nnew\n\n## B\nb\n\n## A\na2\n\n## \ne\n"},
      {"upsert appends", upsert_section("## B\nb", "C", "## C\nc"), "## B\nb\n\n## C\nc\n"},
      {"upsert into empty", upsert_section("", "C", "## C\nc"), "## C\nc\n"},
      {"blank upsert removes", upsert_section("## A\na\n\n## B\nb", "A", "  \n"), "## B\nb\n"},
      {"blank upsert, no match", upsert_section("x\n\n\n", "A", ""), "x\n"},
      {"everything blank", upsert_section("", "A", " "), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST(NoteSections, JoinIsStable) {
  const std::string notes[] = {
      "",
      "a\n",
      "  p\r\n\r\n## A  \r\n x \n\n\n## B\n```\n## C\n```\n",
      "## A\n\n\n## A\n",
  };
  for (const std::string& n : notes) {
    // The first pass may change line ends and blank lines; a second pass over its result must
    // change nothing.
    std::string once = join_sections(split_sections(n));
    EXPECT_EQ(join_sections(split_sections(once)), once) << n;
    if (!once.empty()) {
      EXPECT_EQ(once.back(), '\n');
      // A non-empty result holds some text and a line feed, so there are at least two characters
      // to take.
      EXPECT_NE(once.substr(once.size() - 2), "\n\n");
    }
  }
  // A section with empty text adds nothing, not even blank lines or its heading.
  EXPECT_EQ(join_sections({pre("a"), sec("A", ""), sec("B", "## B")}), "a\n\n## B\n");
  // Headings match by exact case: both "A" sections go and "a" stays.
  EXPECT_EQ(drop_sections({pre("a"), sec("A", "1"), sec("a", "2"), sec("A", "3")}, "A"),
            (Sections{pre("a"), sec("a", "2")}));
}

}  // namespace
}  // namespace dazo
