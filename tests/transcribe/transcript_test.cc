/*
 * Pins down the exact text the transcript code produces: which recognized phrases count as
 * invented, how times and speakers are written, and how segments are joined into Markdown
 * paragraphs. The cases go from the small helpers up to the full section, which puts clock, label
 * and joining together, and end with the progress JSON and the placeholder for a chunk of audio.
 * The expected strings are compared whole, so a changed blank, label or line break fails here.
 */
#include "app/transcribe/transcript.h"

#include <gtest/gtest.h>

namespace dazo {
namespace {

// Matching ignores letter case and finds a phrase inside a longer text, but a plain "Спасибо!"
// stays, since people do say it.
TEST(IsHallucination, KnownPhrasesInShortTexts) {
  const struct {
    std::string_view text;
    bool invented;
  } cases[] = {
      {"Продолжение следует...", true},
      {"Спасибо за просмотр!", true},
      {"Спасибо!", false},
      {"Субтитры сделал DimaTorzok", true},
      {"Редактор субтитров А.Синецкая", true},
      {"с субтитрами", true},
      {"ПОДПИСЫВАЙТЕСЬ НА КАНАЛ", true},
      {"Ставьте лайк и подписывайтесь", true},
      {"Thanks for watching!", true},
      {"THANK YOU FOR WATCHING", true},
      {"Давайте обсудим план на квартал", false},
      {"", false},
      // 12 words still count as a short invented line, 13 do not.
      {"раз два три четыре пять шесть семь восемь девять подпишись на канал", true},
      {"раз два три четыре пять шесть семь восемь девять десять подпишись на канал", false},
      // Every Unicode white space separates words: a no-break space and an em space.
      {"раз\u00a0два\u2003три четыре пять шесть семь восемь девять десять подпишись на канал",
       false},
      // Spaces around and between words are not words.
      {"   раз  два три четыре пять шесть семь восемь девять подпишись на канал   ", true},
  };
  // All rows fail on this one line, so the text is printed to tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(is_hallucination(c.text), c.invented) << c.text;
}

TEST(FormatClock, HoursUnlimitedMillisecondsDropped) {
  EXPECT_EQ(format_clock(0), "00:00:00");
  // 3723456 is 1 x 3600000 + 2 x 60000 + 3 x 1000 + 456; the 456 ms are cut off.
  EXPECT_EQ(format_clock(3723456), "01:02:03");
  // Cut, not rounded: rounding 59.999 s would give 00:01:00.
  EXPECT_EQ(format_clock(59999), "00:00:59");
  EXPECT_EQ(format_clock(100ull * 3600000), "100:00:00");
  // The largest input gives 18446744073709551 whole seconds, which is 5124095576030 hours and 1551
  // s, or 25:51.
  EXPECT_EQ(format_clock(UINT64_MAX), "5124095576030:25:51");
}

TEST(SpeakerLabel, EveryKind) {
  EXPECT_EQ(speaker_label(Speaker::me()), "Я");
  EXPECT_EQ(speaker_label(Speaker::others()), "Собеседники");
  // An unknown speaker reads the same as voice 1, so labels alone do not tell the two apart.
  EXPECT_EQ(speaker_label(Speaker::unknown()), "Спикер 1");
  EXPECT_EQ(speaker_label(Speaker::voice(12)), "Спикер 12");
}

TEST(RenderLines, ParagraphAndProgressForms) {
  EXPECT_EQ(render_transcript_line({Speaker::voice(2), "привет", 3723456, 3724000}),
            "**01:02:03 Спикер 2:** привет");
  // Progress lines name me but leave out the label of the others; the paragraph form names every
  // kind.
  EXPECT_EQ(render_progress_line({Speaker::others(), "да", 65000, 66000}), "**00:01:05** да");
  EXPECT_EQ(render_progress_line({Speaker::me(), "да", 65000, 66000}), "**00:01:05 Я:** да");
}

TEST(RenderTranscript, EmptyListSaysNoSpeech) {
  EXPECT_EQ(render_transcript_markdown({}), "## Расшифровка\n\nРечи в записи не нашлось.\n");
}

// The joining limit lies at 1500 ms and includes it. In the row with the end before its start, the
// gap is counted from the start: 11500 - 10000 = 1500 still joins, while counting from the end of
// 0 would give 11500 and split. A split paragraph takes the time of its own first segment, so 5600
// ms shows as 00:00:05.
TEST(RenderTranscript, JoiningRules) {
  const Speaker o = Speaker::others();
  // The limit looks at the paragraph before the next text is added: 599 characters still take " b"
  // and end up at 601, while 600 start a new paragraph.
  const std::string p599(599, 'a'), p600(600, 'a');
  const struct {
    const char* name;
    std::vector<Segment> segments;
    std::string body;  // after the heading line
  } cases[] = {
      {"gap of 1400 ms joins",
       {{o, "a", 0, 4000}, {o, "b", 5400, 9000}},
       "**00:00:00 Собеседники:** a b"},
      {"gap of 1600 ms splits",
       {{o, "a", 0, 4000}, {o, "b", 5600, 9000}},
       "**00:00:00 Собеседники:** a\n\n**00:00:05 Собеседники:** b"},
      {"an end before its start joins against the start",
       {{o, "a", 10000, 0}, {o, "b", 11500, 12000}},
       "**00:00:10 Собеседники:** a b"},
      {"voices 1 and 2 never join",
       {{Speaker::voice(1), "a", 0, 1000}, {Speaker::voice(2), "b", 1000, 2000}},
       "**00:00:00 Спикер 1:** a\n\n**00:00:01 Спикер 2:** b"},
      {"others and unknown never join",
       {{o, "a", 0, 1000}, {Speaker::unknown(), "b", 1000, 2000}},
       "**00:00:00 Собеседники:** a\n\n**00:00:01 Спикер 1:** b"},
      {"599 characters still take the next",
       {{o, p599, 0, 1000}, {o, "b", 1000, 2000}},
       "**00:00:00 Собеседники:** " + p599 + " b"},
      {"600 characters do not",
       {{o, p600, 0, 1000}, {o, "b", 1000, 2000}},
       "**00:00:00 Собеседники:** " + p600 + "\n\n**00:00:01 Собеседники:** b"},
      {"characters are counted, not bytes",
       {{o, std::string(300, 'a') + "\u044f\u044f", 0, 1000}, {o, "b", 1000, 2000}},
       "**00:00:00 Собеседники:** " + std::string(300, 'a') + "\u044f\u044f b"},
      {"an absurd end saturates instead of wrapping",
       {{o, "a", 10, UINT64_MAX}, {o, "b", UINT64_MAX, UINT64_MAX}},
       "**00:00:00 Собеседники:** a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_transcript_markdown(c.segments), "## Расшифровка\n\n" + c.body + "\n")
        << c.name;
  }
}

// Line breaks inside an utterance would let it open a heading or a code fence
// in the note; they become single blanks. Other controls but tab are dropped,
// also between two breaks.
TEST(RenderTranscript, LineBreaksBecomeBlanksAndOtherControlsGo) {
  const Speaker o = Speaker::others();
  // The tail holds a NUL, which would end a plain literal early, so its length of 28 bytes is
  // given by hand and must be recounted when the text changes. Dropping the escape character
  // leaves its "[31m" behind as ordinary text.
  const std::string text = "раз\n## Задачи\r\n\x07\n```\vдва\u2028три\u0085\fчетыре" +
                           std::string("\0\x1b[31m\x01пять\tшесть\x1f\x7f", 28);
  const std::string flat = "раз ## Задачи ``` два три четыре[31mпять\tшесть\x7f";
  // The segments touch and share a speaker, so this also shows that text is flattened when it is
  // joined to an earlier segment.
  EXPECT_EQ(render_transcript_markdown({{o, "a", 0, 1000}, {o, text, 1000, 2000}}),
            "## Расшифровка\n\n**00:00:00 Собеседники:** a " + flat + "\n");
  EXPECT_EQ(render_transcript_line({o, text, 0, 0}), "**00:00:00 Собеседники:** " + flat);
  EXPECT_EQ(render_progress_line({o, text, 0, 0}), "**00:00:00** " + flat);
}

TEST(Progress, LinesAlwaysWritten) {
  // With no lines the key is still there as an empty array, so a reader of the event need not
  // handle a missing one.
  EXPECT_EQ(serialize_progress({"20250101-101010", "speech", 0, 3, {}}),
            R"({"meeting_id":"20250101-101010","stage":"speech","done":0,"total":3,"lines":[]})");
  EXPECT_EQ(
      serialize_progress({"1", "voices", 2, 3, {"**00:00:01** \"a\"", "b"}}),
      R"({"meeting_id":"1","stage":"voices","done":2,"total":3,"lines":["**00:00:01** \"a\"","b"]})");
}

TEST(Placeholder, ChunkSpeakerStartAndLength) {
  // The size is in bytes, not characters.
  EXPECT_EQ(kPlaceholderText.size(), 109u);
  // The length is given in samples at 16 per millisecond: 160015 / 16 is 10000 whole ms, so the
  // end is 60000 + 10000.
  EXPECT_EQ(placeholder_segment(Speaker::others(), 60000, 160015),
            (Segment{Speaker::others(), std::string(kPlaceholderText), 60000, 70000}));
  // 1600 samples are 100 ms, more than the 5 left, so the end stops at the maximum instead of
  // wrapping to a small time.
  EXPECT_EQ(placeholder_segment(Speaker::me(), UINT64_MAX - 5, 1600).end_ms, UINT64_MAX);
}

}  // namespace
}  // namespace dazo
