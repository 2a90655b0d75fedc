/*
 * Turns the user settings into JSON text and back, checks them before they are saved, and words
 * their errors for the user. Loading goes from the file's text through the JSON parser to a table
 * of fields; saving validates first, then serialises and replaces the file. Only saving validates,
 * so settings that were loaded may still hold blank or malformed values.
 */
#include "app/store/settings.h"

#include <system_error>

#include "app/store/record_reader.h"
#include "core/files.h"
#include "core/text.h"

namespace dazo {
namespace fs = std::filesystem;

namespace {

// The 5 is the number of rows in the table below, so a new setting changes both, as well as
// serialize_settings and settings_field.
constexpr RecordNames kSettingsNames{"struct Settings", "struct Settings with 5 elements"};
// Every field has a default, so "[]" and "{}" give the defaults.
constexpr RecordField<Settings> kSettingsFields[] = {
    {"ai_model", &read_member<&Settings::ai_model>, Presence::Defaulted, "analysis_model"},
    {"stt_model", &read_member<&Settings::stt_model>, Presence::Defaulted},
    {"language", &read_member<&Settings::language>, Presence::Defaulted},
    {"warning_text", &read_member<&Settings::warning_text>, Presence::Defaulted},
    {"storage_dir", &read_member<&Settings::storage_dir>, Presence::Defaulted},
};

// Compares plain ASCII ranges, so neither the locale nor a byte of a Cyrillic letter can pass as a
// Latin one.
bool lower_latin(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::string display_text(const SettingsError& e) {
  switch (e.kind) {
    case SettingsError::Kind::Io:
      return "не удалось прочитать или записать настройки: " + e.value;
    case SettingsError::Kind::Json:
      return "файл настроек повреждён: " + e.value;
    case SettingsError::Kind::Credentials:
      return "хранилище ключей ОС: " + e.value;
    case SettingsError::Kind::EmptyField:
      return "поле «" + e.value + "» не может быть пустым";
    case SettingsError::Kind::BadLanguage:
      return "язык «" + e.value + "» — нужен двухбуквенный код вроде ru или en, или пусто";
  }
  // Reached only when kind holds a number outside the enum, since each enumerator returns above.
  return e.value;
}

// Matching is exact and case-sensitive. The two names of the model field mirror the alias in
// kSettingsFields; keep them in step.
std::optional<SettingsField> settings_field(std::string_view key) {
  if (key == "ai_model" || key == "analysis_model") return SettingsField::AiModel;
  if (key == "stt_model") return SettingsField::SttModel;
  if (key == "language") return SettingsField::Language;
  if (key == "warning_text") return SettingsField::WarningText;
  if (key == "storage_dir") return SettingsField::StorageDir;
  return std::nullopt;
}

Settings default_settings() { return Settings{}; }

// Stops at the first problem. A field of spaces counts as blank, and storage_dir is not checked
// because empty is a valid value for it.
Result<void, SettingsError> validate_settings(const Settings& s) {
  if (trim(s.ai_model).empty()) return err(SettingsError::empty_field("модель ИИ"));
  if (trim(s.stt_model).empty()) return err(SettingsError::empty_field("модель распознавания"));
  if (trim(s.warning_text).empty()) {
    return err(SettingsError::empty_field("текст предупреждения"));
  }
  std::string_view lang = trim(s.language);
  // The size test guards the two index reads. " en " passes as "en", "eng" fails on length, "EN"
  // on its letters, and a two-letter Cyrillic code fails because it takes four bytes in UTF-8.
  if (!lang.empty() && !(lang.size() == 2 && lower_latin(lang[0]) && lower_latin(lang[1]))) {
    return err(SettingsError::bad_language(s.language));
  }
  return {};
}

Result<Settings, std::string> settings_from_value(const json::Value& v) {
  return read_record<Settings>(v, kSettingsNames, kSettingsFields);
}

Result<Settings, std::string> parse_settings(std::string_view text) {
  auto v = json::parse(text, json::Places::Keep);
  if (!v) return err(std::move(v).error());
  return settings_from_value(*v);
}

// Writes the model under "ai_model" only, so a file read through "analysis_model" gets the newer
// key at its next save.
void serialize_settings(const Settings& s, json::Writer& out) {
  out.begin_object();
  out.key("ai_model").string(s.ai_model);
  out.key("stt_model").string(s.stt_model);
  out.key("language").string(s.language);
  out.key("warning_text").string(s.warning_text);
  out.key("storage_dir").string(s.storage_dir);
  out.end_object();
}

Result<Settings, SettingsError> load_settings(const fs::path& path) {
  std::error_code ec;
  // Only a missing file or folder means the defaults; any other failure is
  // reported rather than silently replaced.
  if (fs::status(path, ec).type() == fs::file_type::not_found) return default_settings();
  // A file that vanishes after the check above ends here as an Io error, not as defaults.
  auto text = read_text_file(path);
  if (!text) return err(SettingsError::io(std::move(text).error()));
  auto s = parse_settings(*text);
  // Covers both malformed JSON and well-formed JSON whose fields the table refuses.
  if (!s) return err(SettingsError::json(std::move(s).error()));
  return std::move(s).value();
}

Result<Settings, std::string> read_settings(const fs::path& settings_path) {
  auto s = load_settings(settings_path);
  if (!s) return err(display_text(s.error()));
  return std::move(s).value();
}

Result<void, SettingsError> write_settings(const fs::path& path, const Settings& s) {
  // Comes before any disk access, so refused settings leave the folder and the existing file
  // untouched.
  if (auto v = validate_settings(s); !v) return v;
  std::error_code ec;
  // A bare file name has no parent, and there is then no folder to create. A folder that already
  // exists is not an error.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err(SettingsError::io(ec.message()));
  }
  json::Writer w(json::Style::Pretty);
  serialize_settings(s, w);
  if (auto r = replace_file(path, w.text()); !r)
    return err(SettingsError::io(std::move(r).error()));
  return {};
}

}  // namespace dazo
