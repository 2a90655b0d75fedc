// The one JSON reader and writer of the system. Every record file, command
// reply, event payload and request body goes through here, so that escapes,
// number forms and the reading rules exist once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace dazo::json {

// A JSON value as the strict reader gives it. Unlike a map-based DOM it keeps
// an object's members in their order, duplicates included, and keeps the
// lexical kind of a number: record readers must refuse a repeated key and an
// unsigned field written as 5.0.
struct Value {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;  // Kind::Unsigned: an integer >= 0 that fits 64 bits
  std::int64_t negative_number = 0;   // Kind::Negative: an integer < 0 that fits 64 bits
  double number = 0;                  // every numeric kind, as a double
  std::string string;
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object, in text order
  // Where the text held the value (just past its first token), when the
  // reader was asked to keep places; 0 for values built in code.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool is_null() const { return kind == Kind::Null; }
  bool is_number() const {
    return kind == Kind::Unsigned || kind == Kind::Negative || kind == Kind::Float;
  }
  // The first member with this key, or null when there is none (or this is no object).
  const Value* find(std::string_view key) const;

  static Value null() { return {}; }
  static Value from_bool(bool b);
  static Value from_unsigned(std::uint64_t n);
  static Value from_int(std::int64_t n);
  static Value from_double(double d);
  static Value from_string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});
};

enum class Places {
  Drop,  // values read from command arguments and answers
  Keep,  // values read from a file, whose reader messages name where they are
};

// Reads exactly one JSON value (RFC 8259, UTF-8): no comments, no trailing
// commas, no byte-order mark, no NUL byte, only white space after the value,
// arrays and objects nested at most 127 deep. Duplicate keys are kept for the
// caller to judge. The error is the reader's message (with line and column
// where the lexer knows them).
Result<Value, std::string> parse(std::string_view text, Places places = Places::Drop);

// " at line 3 column 14" for a value read with Places::Keep, "" otherwise:
// the one wording of a place in a reader message.
std::string place_of(const Value& v);

// "invalid type: <what v is>, expected <expected>": the one wording of a
// type mismatch used by every reader (records, command arguments, answers).
std::string invalid_type(const Value& v, std::string_view expected);

enum class Style {
  Compact,  // replies, events, request bodies: no white space between tokens
  Pretty,   // record files: two-space indentation, no final line break
};

enum class KeyOrder {
  AsGiven,    // members in the order they stand in the value
  ByteOrder,  // members sorted by key bytes at every level
};

// Appends JSON text token by token. The caller keeps the nesting balanced;
// commas, colons and indentation are the writer's.
class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& unsigned_number(std::uint64_t n);
  Writer& signed_number(std::int64_t n);
  Writer& boolean(bool b);
  Writer& null();
  Writer& double_number(double d);  // shortest round-trip form; null when not finite
  Writer& float_number(float f);    // the same at single precision
  Writer& value(const Value& v, KeyOrder order = KeyOrder::AsGiven);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool is_object = false;
    bool empty = true;
  };
  void before_value();
  void open(char bracket, bool is_object);
  void close(char bracket);
  void newline_indent(std::size_t depth);

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// The number forms on their own, for callers that build text by hand.
std::string format_double(double d);    // 12 -> "12.0", 1e16 -> "1e+16", 1.5e-6 -> "1.5e-6"
std::string format_float(float f);      // plain form for 1e-6 <= |f| < 1e13
std::string quote(std::string_view s);  // a JSON string literal with the system's escapes

}  // namespace dazo::json
