// Reading a command's JSON arguments, with the one error frame the page sees:
// "invalid args `{key}` for command `{command}`: {reason}".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "core/json.h"

namespace dazo {

// The framework can deliver a raw-bytes payload too; no command accepts one.
struct RawBytes {
  std::string bytes;
};
using Payload = std::variant<json::Value, RawBytes>;

class Args {
 public:
  // Converts one present, non-null JSON value, or gives the reader's reason.
  template <class T>
  using Reader = std::function<Result<T, std::string>(const json::Value&)>;

  Args(const Payload& payload, std::string_view command) : payload_(payload), command_(command) {}

  Result<std::string, std::string> string(std::string_view key) const;
  Result<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  Result<bool, std::string> boolean(std::string_view key) const;
  Result<std::uint64_t, std::string> unsigned_number(std::string_view key) const;
  Result<std::optional<std::uint64_t>, std::string> optional_unsigned(std::string_view key) const;

  // A record argument (settings, markers, command) read by its own reader.
  template <class T>
  Result<T, std::string> record(std::string_view key, const Reader<T>& reader) const {
    auto found = lookup(key, false);
    if (!found) return err(std::move(found).error());
    auto value = reader(**found);
    if (!value) return err(frame(key, value.error()));
    return std::move(value).value();
  }

  std::string frame(std::string_view key, std::string_view reason) const;

 private:
  // The key's value; null (the pointer) when it is absent or JSON null and
  // the argument accepts that. The raw-bytes, missing-key and null failures
  // come framed.
  Result<const json::Value*, std::string> lookup(std::string_view key, bool nullable) const;

  template <class T>
  Result<T, std::string> required(std::string_view key, const Reader<T>& reader) const {
    return record(key, reader);
  }
  template <class T>
  Result<std::optional<T>, std::string> optional(std::string_view key,
                                                 const Reader<T>& reader) const {
    auto found = lookup(key, true);
    if (!found) return err(std::move(found).error());
    if (*found == nullptr) return std::optional<T>();
    auto value = reader(**found);
    if (!value) return err(frame(key, value.error()));
    return std::optional<T>(std::move(value).value());
  }

  const Payload& payload_;
  std::string command_;
};

// The plain readers, also for use inside record readers.
Result<std::string, std::string> read_string(const json::Value& v);
Result<bool, std::string> read_bool(const json::Value& v);
Result<std::uint64_t, std::string> read_u64(const json::Value& v);

}  // namespace dazo
