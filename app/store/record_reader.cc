/*
 * Turns single JSON values into the plain C++ types that record fields use, and words the errors
 * that read_record raises for missing, repeated or miscounted fields. Each read_value tests the
 * kind first and assigns its output only on success, so a refused value leaves the target as it
 * was. Nothing is converted between kinds: the string "5" is not accepted as a number, nor 1 as a
 * boolean.
 */
#include "app/store/record_reader.h"

#include <limits>

namespace dazo {

namespace record_reader_detail {

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

// read_record passes the table's key here, so a field repeated through its alias is reported under
// its main name.
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace record_reader_detail

ReadResult read_value(const json::Value& v, std::string& out) {
  if (v.kind != json::Value::Kind::String)
    return err(json::invalid_type(v, "a string") + json::place_of(v));
  out = v.string;
  return {};
}

ReadResult read_value(const json::Value& v, std::uint64_t& out) {
  switch (v.kind) {
    case json::Value::Kind::Unsigned:
      out = v.unsigned_number;
      return {};
    // A negative integer gets its own message that shows the number: -3 gives "invalid value:
    // integer `-3`, expected u64".
    case json::Value::Kind::Negative:
      return err("invalid value: integer `" + std::to_string(v.negative_number) +
                 "`, expected u64" + json::place_of(v));
    default:
      // 5.0, 1e3 and 2^64 arrive as floats and are refused with them.
      return err(json::invalid_type(v, "u64") + json::place_of(v));
  }
}

ReadResult read_value(const json::Value& v, bool& out) {
  if (v.kind != json::Value::Kind::Bool)
    return err(json::invalid_type(v, "a boolean") + json::place_of(v));
  out = v.boolean;
  return {};
}

ReadResult read_value(const json::Value& v, float& out) {
  if (!v.is_number()) return err(json::invalid_type(v, "f32") + json::place_of(v));
  // Converting a double beyond float's range is undefined; it saturates to infinity instead.
  constexpr double kMax = std::numeric_limits<float>::max();
  // 1e39 lies above float's largest value, about 3.4e38, and becomes infinity; 0.1 takes the last
  // branch and is rounded to a float.
  if (v.number > kMax) {
    out = std::numeric_limits<float>::infinity();
  } else if (v.number < -kMax) {
    out = -std::numeric_limits<float>::infinity();
  } else {
    out = static_cast<float>(v.number);
  }
  return {};
}

ReadResult read_value(const json::Value& v, double& out) {
  if (!v.is_number()) return err(json::invalid_type(v, "f64") + json::place_of(v));
  out = v.number;
  return {};
}

ReadResult read_value(const json::Value& v, DateTime& out) {
  if (v.kind != json::Value::Kind::String) {
    return err(json::invalid_type(v, "an RFC 3339 date-time string") + json::place_of(v));
  }
  auto parsed = DateTime::parse(v.string);
  // The parser sees only the string, so the place in the document is added here.
  if (!parsed) return err(std::move(parsed).error() + json::place_of(v));
  out = *parsed;
  return {};
}

}  // namespace dazo
