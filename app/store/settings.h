// The user settings ("settings.json"), re-read by every operation that needs
// them; nothing keeps them in memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/json.h"

namespace dazo {

struct Settings {
  std::string ai_model = "anthropic/claude-opus-5.5";
  std::string stt_model = "openai/whisper-large-v3";
  std::string language = "ru";  // blank: recognition is given no language
  std::string warning_text =
      "Коллеги, я записываю встречу, чтобы сделать расшифровку и список задач. Запись остаётся "
      "у меня и никуда не публикуется. Если кто-то против — скажите, я выключу.";
  std::string storage_dir;  // "": the default meetings folder

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The error of the settings file and of the OS credential store.
struct SettingsError {
  enum class Kind {
    Io,           // value: the file system's error text
    Json,         // value: the JSON reader's or writer's message
    Credentials,  // value: the credential store's error text
    EmptyField,   // value: the field's label ("модель ИИ", ...)
    BadLanguage,  // value: the language as entered, untrimmed
  };

  Kind kind = Kind::Io;
  std::string value;

  static SettingsError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static SettingsError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static SettingsError credentials(std::string text) {
    return {Kind::Credentials, std::move(text)};
  }
  static SettingsError empty_field(std::string label) {
    return {Kind::EmptyField, std::move(label)};
  }
  static SettingsError bad_language(std::string language) {
    return {Kind::BadLanguage, std::move(language)};
  }

  friend bool operator==(const SettingsError&, const SettingsError&) = default;
};

std::string display_text(const SettingsError& e);

enum class SettingsField { AiModel, SttModel, Language, WarningText, StorageDir };

// The field a key names: "ai_model" and its older name "analysis_model",
// "stt_model", "language", "warning_text", "storage_dir"; other keys none.
std::optional<SettingsField> settings_field(std::string_view key);

Settings default_settings();
// EmptyField for a blank ai_model, stt_model or warning_text (in that order),
// then BadLanguage unless the trimmed language is empty or two of 'a'-'z'.
Result<void, SettingsError> validate_settings(const Settings& s);

// Object form (missing keys defaulted, unknown keys skipped, a field named
// twice refused) or array form of up to five strings. No validation.
Result<Settings, std::string> settings_from_value(const json::Value& v);
Result<Settings, std::string> parse_settings(std::string_view text);

// Appends the object in the writer's style (compact for the settings reply).
void serialize_settings(const Settings& s, json::Writer& out);

// A missing file gives the defaults and creates nothing.
Result<Settings, SettingsError> load_settings(const std::filesystem::path& path);
// load_settings with the error as its display text, for commands and jobs.
Result<Settings, std::string> read_settings(const std::filesystem::path& settings_path);
// Validates, creates the folder, then replaces the file through
// "settings.json.tmp" (flushed, then renamed). Values are written untrimmed.
Result<void, SettingsError> write_settings(const std::filesystem::path& path, const Settings& s);

}  // namespace dazo
