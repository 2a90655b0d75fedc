/*
 * Checks the pure text steps around an AI command, with no service or files: reading the command
 * from JSON, choosing the section's title, building the two messages, and turning the answer into
 * a section. Most tests are tables of input and exact output, so a changed space or error word
 * shows up. The last ones pass rendered sections on to upsert_section and split_sections, because
 * a section is right only if the note can still be divided correctly around it.
 */
#include "app/ai/ai_request.h"

#include <gtest/gtest.h>

#include "app/notes/note_sections.h"
#include "core/text.h"

namespace dazo {
namespace {

using Kind = Command::Kind;

// The fixed texts as the user-facing wording defines them, typed out here on
// their own so that a slip in either copy shows.
const std::string kSystem =
    R"text(Ты помогаешь человеку получить пользу из записи встречи. У тебя заметка в Markdown: расшифровка встречи (человек мог её поправить) и, возможно, другие результаты — конспект, задачи. Он просит тебя о чём-то одном; твой ответ станет отдельным разделом заметки под заголовком, который программа поставит сама.

Расшифровка сделана автоматически: в ней бывают ошибки распознавания, оборванные фразы и повторы. Реплики помечены временем `**чч:мм:сс Говорящий:**`; «Я» — владелец заметки, «Собеседники» — остальные участники одной дорожкой, без разделения по людям. Если говорящих нет, запись шла одним файлом.

Правила ответа:

- Markdown, без заголовка первого и второго уровня (заголовок поставит программа); подзаголовки — `###`.
- Пиши на языке встречи, коротко и конкретно, без вводных фраз вроде «Вот конспект».
- Опирайся только на заметку. Чего в ней нет — не выдумывай; если данных не хватает, так и скажи одной строкой.
- Ссылаясь на место в разговоре, ставь время из расшифровки: `(00:12:40)`.)text";
const std::string kSummary =
    R"text(Сделай конспект встречи: о чём говорили и чем закончилось — 3–6 предложений, затем список принятых решений. Решение — только то, о чём договорились явно; предложение, которое никто не принял, — не решение. Если решений не было, так и напиши.)text";
const std::string kTasks =
    R"text(Выпиши задачи — действия, которые кто-то взял на себя или которые кому-то поручили. Каждая задача — пункт списка с галочкой в таком виде:

- [ ] Что сделать — исполнитель, срок (00:12:40)

Исполнитель и срок — словами из разговора; если не прозвучали, пиши «исполнитель не назван» и не указывай срок. Сроки не пересчитывай в даты. После списка — «Открытые вопросы»: что осталось без ответа или надо поднять в следующий раз. Если задач не было, так и напиши.)text";
const std::string kReview =
    R"text(Сделай честное ревью встречи со стороны: чего добились, что осталось открытым, где обсуждение ушло в сторону или ходило по кругу. В конце — одно предложение: стоила ли встреча своего времени и что стоит сделать иначе в следующий раз. Оценивай ход встречи, а не людей.)text";

Command custom(std::string text) { return Command{Kind::Custom, std::move(text)}; }

// Flattens each outcome into one string so that a table can hold it: "custom|вопрос" for a
// command, "error: ..." for a refusal. Broken JSON in a test gets a prefix of its own and cannot
// pass for a refusal.
std::string read(std::string_view json_text) {
  auto v = json::parse(json_text);
  if (!v) return "bad test json: " + v.error();
  auto c = command_from_value(*v);
  if (!c) return "error: " + c.error();
  // Indexed by the enum's value, so the order here must follow the order of Kind.
  const char* names[] = {"summary", "tasks", "review", "custom"};
  return std::string(names[static_cast<int>(c->kind)]) + "|" + c->text;
}

// The fixed kinds may omit the text, give it as null, or be written as a map from the name to
// null. Unknown fields are skipped whatever they hold, and a custom text is passed on untrimmed,
// even when empty.
TEST(CommandReader, AcceptedForms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"kind": "summary"})", "summary|"},
      {R"({"kind": "tasks", "text": null})", "tasks|"},
      {R"({"text": null, "kind": "review", "x": [1], "kind2": 5})", "review|"},
      {R"({"kind": {"review": null}})", "review|"},
      {R"({"text": "  как дела?\n", "kind": "custom"})", "custom|  как дела?\n"},
      {R"({"kind": "custom", "text": ""})", "custom|"},
      {R"(["summary", null])", "summary|"},
      {R"(["custom", "вопрос"])", "custom|вопрос"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(read(in), out) << in;
}

// A fixed kind refuses any text, even "", while custom demands a string: a missing text and a null
// one give different errors. Names are case-sensitive, a repeated field is an error and not a
// matter of the last one winning, and the pair must have exactly two elements.
TEST(CommandReader, RefusedForms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("summary")",
       "invalid type: string \"summary\", expected an object {kind, text} or a pair [kind, text]"},
      {"5", "invalid type: integer `5`, expected an object {kind, text} or a pair [kind, text]"},
      {"null", "invalid type: null, expected an object {kind, text} or a pair [kind, text]"},
      {R"({"text": "x"})", "missing field `kind`"},
      {R"({"kind": "summary", "kind": "tasks"})", "duplicate field `kind`"},
      {R"({"kind": "custom", "text": "a", "text": "b"})", "duplicate field `text`"},
      {R"({"kind": "Summary"})",
       "unknown variant `Summary`, expected one of `summary`, `tasks`, `review`, `custom`"},
      {R"({"kind": {"summary": 1}})", "invalid type: map, expected variant identifier"},
      {R"({"kind": {"summary": null, "tasks": null}})",
       "invalid type: map, expected variant identifier"},
      {R"({"kind": 3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind": "custom"})", "missing field `text`"},
      {R"({"kind": "custom", "text": null})", "invalid type: null, expected a string"},
      {R"({"kind": "custom", "text": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind": "tasks", "text": ""})", "invalid type: string \"\", expected unit variant"},
      {"[]", "invalid length 0, expected an array of 2 elements"},
      {R"(["custom"])", "invalid length 1, expected an array of 2 elements"},
      {R"(["custom", "a", "b"])", "invalid length 3, expected an array of 2 elements"},
      {R"([{"summary": null}, null])", "invalid type: map, expected variant identifier"},
      {R"([1, null])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["review", "x"])", "invalid type: string \"x\", expected unit variant"},
      {R"(["custom", null])", "invalid type: null, expected a string"},
  };
  for (const auto& [in, reason] : cases) EXPECT_EQ(read(in), "error: " + std::string(reason)) << in;
}

// A custom title is the first line that is not blank, trimmed, cut to sixty characters and given a
// capital first letter. A result equal to the transcript's heading is refused.
TEST(SectionTitle, Table) {
  // Each of these letters takes two bytes in UTF-8, so the string is 60 characters but 120 bytes;
  // a limit counted in bytes would cut it. It is also why substr(2) below drops just one letter.
  const std::string sixty_cyrillic = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "я";
    return s;
  }();
  const std::string sixty_latin(60, 'a');
  // The ellipsis comes on top of the sixty characters kept: 61 letters become 60 and "…". The cut
  // is not trimmed again, so 59 letters and " yz" keep the space as the sixtieth character. A
  // capital may be longer than its letter, as "ß" becomes "SS".
  const struct {
    const char* name;
    Command command;
    std::string title;  // "" when refused
  } cases[] = {
      {"summary", {Kind::Summary, ""}, "Конспект"},
      {"tasks", {Kind::Tasks, ""}, "Задачи"},
      {"review", {Kind::Review, ""}, "Ревью"},
      {"first line only", custom("итоги по бюджету\nи ещё что-то"), "Итоги по бюджету"},
      {"leading blank lines", custom("\n \n\t  кто что делает \nдальше"), "Кто что делает"},
      {"crlf after the first line", custom("вопрос\r\nещё"), "Вопрос"},
      {"lone cr stays inside", custom("a\rb"), "A\rb"},
      {"sixty kept", custom(sixty_latin), "A" + sixty_latin.substr(1)},
      {"sixty-one cut", custom(sixty_latin + "b"), "A" + sixty_latin.substr(1) + "…"},
      {"characters not bytes", custom(sixty_cyrillic), "Я" + sixty_cyrillic.substr(2)},
      {"cyrillic cut", custom(sixty_cyrillic + "я"), "Я" + sixty_cyrillic.substr(2) + "…"},
      {"cut keeps a space at 60", custom(std::string(59, 'x') + " yz"),
       "X" + std::string(58, 'x') + " …"},
      {"digit stays", custom("3 вопроса"), "3 вопроса"},
      {"quote stays", custom("«цитаты»"), "«цитаты»"},
      {"emoji stays", custom("🙂 шутки"), "🙂 шутки"},
      {"sharp s grows", custom("ßtraße"), "SStraße"},
      {"only the first letter", custom("вОПРОС"), "ВОПРОС"},
      {"a summary by its own name", custom("конспект"), "Конспект"},
      {"the transcript's name", custom("расшифровка\nперепиши её"), ""},
      {"the transcript's name, spaced", custom("  Расшифровка  "), ""},
      {"longer than the transcript's name", custom("расшифровка звонка"), "Расшифровка звонка"},
      {"blank", custom(" \n\t\u3000"), ""},
      {"empty", custom(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto title = section_title(c.command);
    // The table records only that a title is refused; which error is given is checked once for
    // each kind after the loop.
    if (c.title.empty()) {
      EXPECT_FALSE(title);
    } else {
      ASSERT_TRUE(title) << display_text(title.error());
      EXPECT_EQ(*title, c.title);
    }
  }
  EXPECT_EQ(section_title(custom("\t ")).error(), AskError::EmptyRequest);
  EXPECT_EQ(section_title(custom("расшифровка")).error(), AskError::TranscriptTitle);
  EXPECT_EQ(std::string(kTranscriptHeading), "Расшифровка");
}

TEST(AskError, DisplayTexts) {
  EXPECT_EQ(display_text(AskError::EmptyRequest), "Напиши, что сделать");
  EXPECT_EQ(display_text(AskError::NoTranscript), "Сначала расшифруй запись");
  EXPECT_EQ(display_text(AskError::TranscriptTitle),
            "Так называется раздел с расшифровкой — начни просьбу с другого слова");
}

// ExactMessages compares these copies with the program's. The lengths, counted in characters and
// not bytes, also catch a slip made in both copies alike, provided it changes the length.
TEST(BuildPrompt, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(count_chars(kSystem), 999u);
  EXPECT_EQ(count_chars(kSummary), 241u);
  EXPECT_EQ(count_chars(kTasks), 457u);
  EXPECT_EQ(count_chars(kReview), 267u);
}

// The note is trimmed at both ends, including the two spaces after "Привет.", before it goes
// between the tags. A custom request is trimmed too but keeps its inner line breaks, "\r\n" among
// them; only its title stops at the first line.
TEST(BuildPrompt, ExactMessages) {
  const std::string note = "\n\n## Расшифровка\n\n**00:00:01 Я:** Привет.  \n\n";
  const std::string user = "<заметка>\n## Расшифровка\n\n**00:00:01 Я:** Привет.\n</заметка>";
  const std::string head = kSystem + "\n\n## Что сделать сейчас\n\n";
  const struct {
    Command command;
    Prompt prompt;
  } cases[] = {
      {{Kind::Summary, ""}, {"Конспект", head + kSummary, user}},
      {{Kind::Tasks, ""}, {"Задачи", head + kTasks, user}},
      {{Kind::Review, ""}, {"Ревью", head + kReview, user}},
      {custom("  \nкто прав?\r\n\nобъясни подробно\n "),
       {"Кто прав?", head + "Просьба человека: кто прав?\r\n\nобъясни подробно", user}},
  };
  for (const auto& c : cases) {
    auto prompt = build_prompt(c.command, note);
    ASSERT_TRUE(prompt) << display_text(prompt.error());
    EXPECT_EQ(prompt->title, c.prompt.title);
    EXPECT_EQ(prompt->system, c.prompt.system);
    EXPECT_EQ(prompt->user, c.prompt.user);
  }
}

// The title is judged before the note. A blank request with an empty note reports EmptyRequest,
// and a request named like the transcript reports TranscriptTitle even when there is nothing to
// send. A no-break space counts as blank.
TEST(BuildPrompt, RefusalsInOrder) {
  const struct {
    Command command;
    std::string note;
    AskError error;
  } cases[] = {
      {{Kind::Summary, ""}, "", AskError::NoTranscript},
      {{Kind::Review, ""}, " \n\u00a0\t", AskError::NoTranscript},
      {custom("вопрос"), "\n\n", AskError::NoTranscript},
      {custom(" "), "", AskError::EmptyRequest},
      {custom(" "), "## Расшифровка\nтекст", AskError::EmptyRequest},
      {custom("расшифровка"), "## Конспект\nтекст", AskError::TranscriptTitle},
      {custom("расшифровка"), "", AskError::TranscriptTitle},
  };
  for (const auto& c : cases) {
    auto prompt = build_prompt(c.command, c.note);
    ASSERT_FALSE(prompt) << c.note;
    EXPECT_EQ(prompt.error(), c.error) << c.note;
  }
}

// One or two "#" followed by a space become "###", and the heading's text is trimmed. Deeper
// headings already fit below the section's own "##", and a line with no space after the marks or
// with an indent is not treated as a heading.
TEST(DemoteHeading, Lines) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"# Итоги", "### Итоги"},
      {"##   Итоги  ", "### Итоги"},
      {"# ", "### "},
      {"## ", "### "},
      {"# # x", "### # x"},
      {"### Глубже", "### Глубже"},
      {"#### Ещё", "#### Ещё"},
      {"#", "#"},
      {"##", "##"},
      {"#Слитно", "#Слитно"},
      {" # с отступом", " # с отступом"},
      {"текст # не в начале", "текст # не в начале"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(demote_heading(in), out) << in;
}

// The rendered section is "## ", the title, an empty line, the trimmed answer and a final newline.
// Headings are demoted inside code fences too. A fence left open is closed with the same run that
// opened it, so "~~~~" gets "~~~~" and not three marks.
TEST(RenderSection, Table) {
  // In the case of mixed kinds, "~~~" closes the "```" before it, so the next "```" opens a new
  // fence, which then needs a closing line. A fence on the very last line likewise counts as
  // opened and gets one.
  const struct {
    const char* name;
    std::string title, answer, section;
  } cases[] = {
      {"surrounding blank lines go", "Задачи", "\n\n  - [ ] a\n\n- [ ] b  \n\n",
       "## Задачи\n\n- [ ] a\n\n- [ ] b\n"},
      {"crlf becomes lf", "Конспект", "a\r\nb\r\n", "## Конспект\n\na\nb\n"},
      {"headings demoted", "Ревью", "# Итог\nтекст\n## Дальше\n### Своё",
       "## Ревью\n\n### Итог\nтекст\n### Дальше\n### Своё\n"},
      {"blank answer", "Ревью", " \n\t", "## Ревью\n\n\n"},
      {"closed fence kept", "Код", "```\n## внутри\n```\nпосле",
       "## Код\n\n```\n### внутри\n```\nпосле\n"},
      {"open fence closed", "Код", "текст\n```python\nx = 1",
       "## Код\n\nтекст\n```python\nx = 1\n```\n"},
      {"open tilde fence closed with its run", "Код", "~~~~\nx", "## Код\n\n~~~~\nx\n~~~~\n"},
      {"kinds close each other", "Код", "```\nx\n~~~\n```\ny",
       "## Код\n\n```\nx\n~~~\n```\ny\n```\n"},
      {"fence as the last line", "Код", "x\n```", "## Код\n\nx\n```\n```\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_section(c.title, c.answer), c.section);
  }
}

// The answer's section must end where it ends: at the next split of the note
// every later section keeps its own place, and replacing the answer again
// leaves them alone.
TEST(RenderSection, OpenFenceDoesNotSwallowLaterSections) {
  std::string note = "## Расшифровка\n\nтекст\n";
  // Without the closing line added by render_section, the "## Задачи" inserted next would stand
  // inside the code and not be seen as a heading.
  note = upsert_section(note, "Конспект", render_section("Конспект", "```\nнезакрытый код"));
  note = upsert_section(note, "Задачи", render_section("Задачи", "- [ ] дело"));
  auto sections = split_sections(note);
  // Fatal, because the next line indexes the third section.
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[2].heading, "Задачи");
  // Replacing the fenced answer must remove it whole, its added closing line included, and leave
  // the tasks as they are.
  note = upsert_section(note, "Конспект", render_section("Конспект", "новый"));
  EXPECT_EQ(note, "## Расшифровка\n\nтекст\n\n## Конспект\n\nновый\n\n## Задачи\n\n- [ ] дело\n");
}

// A blank answer renders as the heading followed by empty lines; upsert_section drops these, so
// the note ends right after the heading.
TEST(RenderSection, BlankAnswerTrimsToTheHeading) {
  EXPECT_EQ(upsert_section("", "Ревью", render_section("Ревью", "")), "## Ревью\n");
}

}  // namespace
}  // namespace dazo
