/*
 * Reads named arguments out of a command's payload. Each typed getter hands its key and a plain
 * reader to the templates in the header, which call lookup to find the value, run the reader on it
 * and put a refusal through frame. Args keeps only a reference to the payload, so the payload must
 * outlive it.
 */
#include "app/commands/args.h"

namespace dazo {

Result<std::string, std::string> read_string(const json::Value& v) {
  if (v.kind != json::Value::Kind::String) return err(json::invalid_type(v, "a string"));
  return v.string;
}

Result<bool, std::string> read_bool(const json::Value& v) {
  if (v.kind != json::Value::Kind::Bool) return err(json::invalid_type(v, "a boolean"));
  return v.boolean;
}

// Converts nothing: a JSON string such as "5" is refused.
Result<std::uint64_t, std::string> read_u64(const json::Value& v) {
  if (v.kind != json::Value::Kind::Unsigned) return err(json::invalid_type(v, "u64"));
  return v.unsigned_number;
}

std::string Args::frame(std::string_view key, std::string_view reason) const {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command_;
  text += "`: ";
  text += reason;
  return text;
}

Result<const json::Value*, std::string> Args::lookup(std::string_view key, bool nullable) const {
  // Checked first because std::get below throws when the variant holds RawBytes.
  if (std::holds_alternative<RawBytes>(payload_)) {
    return err(frame(key, "command " + command_ + " expected a value for key " + std::string(key) +
                              " but the IPC call used a bytes payload"));
  }
  const json::Value& object = std::get<json::Value>(payload_);
  const json::Value* value = object.find(key);
  if (value == nullptr) {
    if (nullable) return static_cast<const json::Value*>(nullptr);
    return err(frame(key, "command " + command_ + " missing required key " + std::string(key)));
  }
  // A null for a required key goes back as an ordinary value, and the plain readers then refuse it
  // by its type.
  if (value->is_null() && nullable) return static_cast<const json::Value*>(nullptr);
  return value;
}

Result<std::string, std::string> Args::string(std::string_view key) const {
  return required<std::string>(key, read_string);
}

Result<std::optional<std::string>, std::string> Args::optional_string(std::string_view key) const {
  return optional<std::string>(key, read_string);
}

Result<bool, std::string> Args::boolean(std::string_view key) const {
  return required<bool>(key, read_bool);
}

Result<std::uint64_t, std::string> Args::unsigned_number(std::string_view key) const {
  return required<std::uint64_t>(key, read_u64);
}

// An absent key and a JSON null both give an empty optional.
Result<std::optional<std::uint64_t>, std::string> Args::optional_unsigned(
    std::string_view key) const {
  return optional<std::uint64_t>(key, read_u64);
}

}  // namespace dazo
