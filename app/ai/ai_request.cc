/*
 * Turns a request from the page into text for the model, and the model's answer into a section of
 * the note. command_from_value reads and checks the JSON; section_title names the section, and
 * build_prompt calls it again, so one Command gives the same title in both places. render_section
 * takes that title with the finished answer and lowers the answer's top headings. The functions
 * share nothing but constant texts, and failures come back as Result values.
 */
#include "app/ai/ai_request.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

#include "app/commands/args.h"
#include "app/notes/note_sections.h"
#include "core/text.h"

namespace dazo {
namespace {

using Kind = json::Value::Kind;

// Counted in characters, not bytes: sixty Cyrillic letters take 120 bytes of UTF-8. The ellipsis
// added to a cut title comes on top, giving 61.
constexpr std::size_t kTitleChars = 60;

// The fixed texts, each with one final line feed that is trimmed before use.
constexpr std::string_view kSystemPrompt =
    R"text(Ты помогаешь человеку получить пользу из записи встречи. У тебя заметка в Markdown: расшифровка встречи (человек мог её поправить) и, возможно, другие результаты — конспект, задачи. Он просит тебя о чём-то одном; твой ответ станет отдельным разделом заметки под заголовком, который программа поставит сама.

Расшифровка сделана автоматически: в ней бывают ошибки распознавания, оборванные фразы и повторы. Реплики помечены временем `**чч:мм:сс Говорящий:**`; «Я» — владелец заметки, «Собеседники» — остальные участники одной дорожкой, без разделения по людям. Если говорящих нет, запись шла одним файлом.

Правила ответа:

- Markdown, без заголовка первого и второго уровня (заголовок поставит программа); подзаголовки — `###`.
- Пиши на языке встречи, коротко и конкретно, без вводных фраз вроде «Вот конспект».
- Опирайся только на заметку. Чего в ней нет — не выдумывай; если данных не хватает, так и скажи одной строкой.
- Ссылаясь на место в разговоре, ставь время из расшифровки: `(00:12:40)`.
)text";

constexpr std::string_view kSummaryInstruction =
    R"text(Сделай конспект встречи: о чём говорили и чем закончилось — 3–6 предложений, затем список принятых решений. Решение — только то, о чём договорились явно; предложение, которое никто не принял, — не решение. Если решений не было, так и напиши.
)text";

// The item pattern carries a sample time in the same form that kSystemPrompt asks for when the
// answer cites the transcript; change the two together.
constexpr std::string_view kTasksInstruction =
    R"text(Выпиши задачи — действия, которые кто-то взял на себя или которые кому-то поручили. Каждая задача — пункт списка с галочкой в таком виде:

- [ ] Что сделать — исполнитель, срок (00:12:40)

Исполнитель и срок — словами из разговора; если не прозвучали, пиши «исполнитель не назван» и не указывай срок. Сроки не пересчитывай в даты. После списка — «Открытые вопросы»: что осталось без ответа или надо поднять в следующий раз. Если задач не было, так и напиши.
)text";

constexpr std::string_view kReviewInstruction =
    R"text(Сделай честное ревью встречи со стороны: чего добились, что осталось открытым, где обсуждение ушло в сторону или ходило по кругу. В конце — одно предложение: стоила ли встреча своего времени и что стоит сделать иначе в следующий раз. Оценивай ход встречи, а не людей.
)text";

// object_allowed is true when the outer request was an object, so {"kind": {"tasks": null}} reads
// as Tasks while [{"tasks": null}, null] is refused. Names must match exactly, letter case
// included.
Result<Command::Kind, std::string> read_kind(const json::Value& v, bool object_allowed) {
  std::string_view name;
  if (v.kind == Kind::String) {
    name = v.string;
  } else if (object_allowed && v.kind == Kind::Object && v.members.size() == 1 &&
             v.members[0].second.is_null()) {
    name = v.members[0].first;
  } else {
    return err(json::invalid_type(v, "variant identifier"));
  }
  if (name == "summary") return Command::Kind::Summary;
  if (name == "tasks") return Command::Kind::Tasks;
  if (name == "review") return Command::Kind::Review;
  if (name == "custom") return Command::Kind::Custom;
  return err("unknown variant `" + std::string(name) +
             "`, expected one of `summary`, `tasks`, `review`, `custom`");
}

// The first character in its full upper-case mapping, which may be longer
// (ß gives SS); locale-independent.
std::string upper_first(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t next = 0;
  UChar32 c;
  // Moves next past the first code point and makes c negative for malformed UTF-8, in which case
  // the text goes back unchanged. The text must not be empty, because the macro reads a byte
  // before it looks at the length; section_title passes a line that starts with a non-blank
  // character.
  U8_NEXT(p, next, len, c);
  if (c < 0) return std::string(text);
  icu::UnicodeString first(c);
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  // next is now the byte length of the first character, 2 for a Cyrillic letter, so the tail
  // starts on a character boundary.
  out.append(text.substr(static_cast<std::size_t>(next)));
  return out;
}

std::string_view instruction_for(Command::Kind kind) {
  switch (kind) {
    case Command::Kind::Summary:
      return kSummaryInstruction;
    case Command::Kind::Tasks:
      return kTasksInstruction;
    case Command::Kind::Review:
      return kReviewInstruction;
    case Command::Kind::Custom:
      break;
  }
  // Reached for Custom, whose instruction build_prompt takes from the user's own text.
  return {};
}

}  // namespace

Result<Command, std::string> command_from_value(const json::Value& v) {
  const json::Value* kind = nullptr;
  const json::Value* text = nullptr;
  const bool object = v.kind == Kind::Object;
  if (object) {
    for (const auto& [key, value] : v.members) {
      // Picks the pointer to fill. Both start null, so a non-null slot means the key came before;
      // a first value of JSON null counts too, as the slot holds its address.
      const json::Value** slot = key == "kind" ? &kind : key == "text" ? &text : nullptr;
      if (slot == nullptr) continue;  // other keys are ignored
      if (*slot != nullptr) return err("duplicate field `" + key + "`");
      *slot = &value;
    }
    if (kind == nullptr) return err(std::string("missing field `kind`"));
  } else if (v.kind == Kind::Array) {
    if (v.items.size() != 2) {
      return err("invalid length " + std::to_string(v.items.size()) +
                 ", expected an array of 2 elements");
    }
    kind = &v.items[0];
    text = &v.items[1];
  } else {
    return err(json::invalid_type(v, "an object {kind, text} or a pair [kind, text]"));
  }
  auto read = read_kind(*kind, object);
  if (!read) return err(std::move(read).error());
  Command command{*read, {}};
  // Custom alone uses the text. For a built-in kind even an empty string is refused, since it is
  // not JSON null.
  if (command.kind == Command::Kind::Custom) {
    if (text == nullptr) return err(std::string("missing field `text`"));
    auto t = read_string(*text);
    if (!t) return err(std::move(t).error());
    command.text = std::move(t).value();
  } else if (text != nullptr && !text->is_null()) {
    return err(json::invalid_type(*text, "unit variant"));
  }
  return command;
}

std::string_view display_text(AskError e) {
  switch (e) {
    case AskError::EmptyRequest:
      return "Напиши, что сделать";
    case AskError::NoTranscript:
      return "Сначала расшифруй запись";
    case AskError::TranscriptTitle:
      return "Так называется раздел с расшифровкой — начни просьбу с другого слова";
  }
  return {};
}

// The built-in kinds ignore command.text and cannot fail; a custom request can give EmptyRequest
// or TranscriptTitle.
Result<std::string, AskError> section_title(const Command& command) {
  switch (command.kind) {
    case Command::Kind::Summary:
      return std::string("Конспект");
    case Command::Kind::Tasks:
      return std::string("Задачи");
    case Command::Kind::Review:
      return std::string("Ревью");
    case Command::Kind::Custom:
      break;
  }
  const std::string_view request = trim(command.text);
  if (request.empty()) return err(AskError::EmptyRequest);
  std::string_view line = request.substr(0, request.find('\n'));
  // A line shorter than the request means a line feed was found, so a carriage return here belongs
  // to the line ending.
  if (line.size() < request.size() && line.ends_with('\r')) line.remove_suffix(1);
  line = trim(line);
  std::string title(first_chars(line, kTitleChars));
  // The title is shorter than the line only if something was cut, so comparing byte sizes is
  // enough: 60 characters stay as they are, 61 become 60 and the ellipsis.
  if (title.size() < line.size()) title += "…";
  // Done before the comparison below, so the transcript's heading typed with a small first letter
  // is caught as well. It also gives the request «задачи» the title «Задачи», the same section as
  // the built-in tasks.
  title = upper_first(title);
  // Only the transcription writes this section; an answer there would
  // destroy a transcript that costs a new transcription to get back.
  if (title == kTranscriptHeading) return err(AskError::TranscriptTitle);
  return title;
}

Result<Prompt, AskError> build_prompt(const Command& command, std::string_view note) {
  auto title = section_title(command);
  if (!title) return err(title.error());
  const std::string_view body = trim(note);
  // A note holding nothing but the section being rewritten ends here too, since run_command strips
  // that section first.
  if (body.empty()) return err(AskError::NoTranscript);
  // A custom request joins the system text; the user message carries the note alone.
  std::string instruction = command.kind == Command::Kind::Custom
                                ? "Просьба человека: " + trimmed(command.text)
                                : trimmed(instruction_for(command.kind));
  std::string system = trimmed(kSystemPrompt);
  system += "\n\n## Что сделать сейчас\n\n";
  system += instruction;
  std::string user = "<заметка>\n";
  user += body;
  user += "\n</заметка>";
  return Prompt{std::move(title).value(), std::move(system), std::move(user)};
}

std::string demote_heading(std::string_view line) {
  if (!line.starts_with("# ") && !line.starts_with("## ")) return std::string(line);
  // Always finds a position, because a space follows the signs. "## Итоги" gives 2 and becomes
  // "### Итоги", while "#метка" and "### Итоги" have already been returned unchanged.
  const std::size_t signs = line.find_first_not_of('#');
  return "### " + trimmed(line.substr(signs));
}

std::string render_section(std::string_view title, std::string_view answer) {
  std::string body;
  // The fence line that is still open, if any: closed with the same run of
  // characters so that a Markdown reader sees the block end too.
  std::string_view open_fence;
  bool first = true;
  // Trimming first and adding line feeds only between lines leaves the joined body without one at
  // its end; the single closing one is added below.
  for (std::string_view line : split_lines(trim(answer))) {
    if (!first) body += '\n';
    first = false;
    // Fence lines take turns: one opens a block, the next closes it. A non-empty open_fence after
    // the loop therefore means an odd number of them.
    if (is_fence_line(line)) open_fence = open_fence.empty() ? line : std::string_view();
    body += demote_heading(line);
  }
  if (!open_fence.empty()) {
    body += '\n';
    // An opening "~~~sh" gives "~~~". For a bare "~~~" the search finds nothing and substr takes
    // the whole line.
    body += open_fence.substr(0, open_fence.find_first_not_of(open_fence.front()));
  }
  std::string out = "## ";
  out += title;
  out += "\n\n";
  out += body;
  out += '\n';
  return out;
}

}  // namespace dazo
