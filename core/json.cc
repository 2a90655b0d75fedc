/*
 * Turns JSON text into Value trees and Value trees back into text. When reading, nlohmann's lexer
 * pulls characters through a tracking iterator, and the builder assembles its events on a stack of
 * open containers, while a shared read position lets a counter stamp places on values. Writing
 * goes token by token, with a stack of levels deciding where commas and line breaks belong. The
 * writer and the type-mismatch messages share the number formatting and quoting, so both show a
 * value in the same form.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

namespace dazo::json {

namespace {

// Compared with the number of containers already open, so the 127th nested bracket is accepted and
// the 128th refused. Writer::value recurses once per level, so this also bounds its stack use for
// parsed values.
constexpr std::size_t kMaxDepth = 127;

// The lexer reads through this, so that the builder knows how far the text
// has been read when an event arrives; the lexer tells no position otherwise.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The position goes out through a pointer because nlohmann works on its own copy of the
  // iterator. The end iterator passes null: it is compared, not advanced.
  TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (furthest_ != nullptr && p_ > *furthest_) *furthest_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_;
  const char** furthest_;
};

// Line and column of the read end of the text, counted as the reading goes.
class PlaceCounter {
 public:
  explicit PlaceCounter(const char* begin) : counted_(begin), furthest_(begin) {}
  const char** furthest() { return &furthest_; }
  // A number is known to end only once the character after it is read.
  void mark(Value& v, bool read_one_past = false) {
    const char* end = furthest_;
    // In `[12,3]` the comma has been read by the time 12 is reported, so the end steps back and 12
    // gets column 3, not 4. When the text ends with the number, the last byte read is a digit and
    // nothing is taken off.
    if (read_one_past && end > counted_ &&
        std::string_view("0123456789+-.eE").find(end[-1]) == std::string_view::npos) {
      --end;
    }
    // Counting resumes where the last mark stopped, so the text is walked once however many values
    // it holds. Marks must therefore come in text order.
    for (; counted_ < end; ++counted_) {
      if (*counted_ == '\n') {
        ++line_;
        column_ = 0;
      } else if ((static_cast<unsigned char>(*counted_) & 0xC0) != 0x80) {
        ++column_;  // characters, not bytes
      }
    }
    v.line = line_;
    v.column = column_;
  }

 private:
  const char* counted_;
  const char* furthest_;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 0;
};

// Builds a Value from nlohmann's event stream: its lexer does the RFC 8259
// work, while this keeps what its own DOM would lose (order, duplicates,
// number kinds) and enforces the nesting limit.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(PlaceCounter* places) : places_(places) {}

  bool null() override { return put(Value::null()); }
  bool boolean(bool b) override { return put(Value::from_bool(b)); }
  bool number_integer(number_integer_t n) override {
    // nlohmann reports only integers with a minus sign here, "-0" included.
    return put_number(n < 0 ? Value::from_int(n)
                            : Value::from_unsigned(static_cast<std::uint64_t>(n)));
  }
  bool number_unsigned(number_unsigned_t n) override { return put_number(Value::from_unsigned(n)); }
  // Integers too large for 64 bits arrive here too, and become Kind::Float with the precision of a
  // double.
  bool number_float(number_float_t d, const string_t&) override {
    return put_number(Value::from_double(d));
  }
  bool string(string_t& s) override { return put(Value::from_string(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::object()); }
  // The key waits in the innermost container's slot until its value is complete, since that value
  // may be an object with keys of its own.
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 3: ..."
    if (auto pos = error_.find("] ");
        error_.rfind("[json.exception", 0) == 0 && pos != std::string::npos) {
      error_.erase(0, pos + 2);
    }
    return false;
  }

  Value take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  void mark(Value& v, bool read_one_past = false) {
    if (places_ != nullptr) places_->mark(v, read_one_past);
  }
  bool put_number(Value v) {
    mark(v, true);
    return put(std::move(v));
  }
  bool put(Value v) {
    // Containers were marked when they opened and numbers in put_number(), so an array keeps the
    // place of its opening bracket, not its closing one. With places dropped, the line stays 0 and
    // mark() does nothing.
    if (v.line == 0) mark(v);
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().kind == Value::Kind::Array) {
      open_.back().items.push_back(std::move(v));
    } else {
      // Appended without looking for an equal key, which is how duplicates survive.
      open_.back().members.emplace_back(std::move(keys_.back()), std::move(v));
    }
    return true;
  }
  bool open(Value container) {
    if (open_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    mark(container);
    open_.push_back(std::move(container));
    // An array gets a slot too, though it has no keys, so that both stacks keep the same height
    // and close() can pop them together.
    keys_.emplace_back();
    return true;
  }
  // The finished container leaves the stack before put() runs, so put() finds the parent on top.
  // In `{"a":{"b":1}}` the inner object closes with "a" at the back of keys_; the outer one then
  // finds the stack empty and becomes the root.
  bool close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }

  PlaceCounter* places_;
  std::vector<Value> open_;
  std::vector<std::string> keys_;
  Value root_;
  std::string error_;
};

struct Digits {
  std::string digits;  // significant digits, no point
  int exponent = 0;    // value = d.ddd x 10^exponent
};

// Splits the shortest text that reads back as v: 1234.5 prints as `1.2345e+03` and gives "12345"
// and 3. The sign is left to the caller. Working in F matters: 0.1f gives "1", while the same
// value widened to double needs many more digits.
template <class F>
Digits shortest_digits(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  // from_chars accepts a minus but no plus, so a `+` is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), d.exponent);
  return d;
}

// Magnitudes in [plain_min, plain_limit) are written as plain decimals, others with an exponent.
// Either way a finite number carries a point or an exponent, so it reads back as Kind::Float and
// not as an integer.
template <class F>
std::string format_number(F v, F plain_min, F plain_limit) {
  if (!std::isfinite(v)) return "null";
  // signbit also sees the sign of negative zero, which `v < 0` would miss; it comes out as "-0.0".
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0.0";
  Digits d = shortest_digits(v);
  F mag = std::fabs(v);
  if (mag >= plain_min && mag < plain_limit) {
    if (d.exponent >= 0) {
      // `whole` counts the digits before the point. 1500 has digits "15" and exponent 3, so whole
      // is 4 and two zeros are filled in: "1500.0". 1234.5 has five digits and is split after the
      // fourth.
      auto whole = static_cast<std::size_t>(d.exponent) + 1;
      if (d.digits.size() <= whole) {
        out += d.digits + std::string(whole - d.digits.size(), '0') + ".0";
      } else {
        out += d.digits.substr(0, whole) + "." + d.digits.substr(whole);
      }
    } else {
      // 0.00012 has digits "12" and exponent -4: three zeros after the point, then the digits.
      out += "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
    }
    return out;
  }
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  out += d.exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(d.exponent));
  return out;
}

}  // namespace

// Searches in order, so the first of repeated keys wins. The pointer leads into `members` and
// holds only until that vector changes.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value Value::from_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

// `number` rounds above 2^53: 9007199254740993 becomes 9007199254740992. A reader that needs the
// exact integer takes unsigned_number.
Value Value::from_unsigned(std::uint64_t n) {
  Value v;
  v.kind = Kind::Unsigned;
  v.unsigned_number = n;
  v.number = static_cast<double>(n);
  return v;
}

// Zero and above become Unsigned, so an integer has the same kind whichever factory made it.
Value Value::from_int(std::int64_t n) {
  if (n >= 0) return from_unsigned(static_cast<std::uint64_t>(n));
  Value v;
  v.kind = Kind::Negative;
  v.negative_number = n;
  v.number = static_cast<double>(n);
  return v;
}

Value Value::from_double(double d) {
  Value v;
  v.kind = Kind::Float;
  v.number = d;
  return v;
}

Value Value::from_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.string = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind = Kind::Object;
  v.members = std::move(members);
  return v;
}

Result<Value, std::string> parse(std::string_view text, Places places) {
  // nlohmann skips a byte-order mark silently; the system's files must not have one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return err(std::string("parse error at line 1, column 1: a byte-order mark is not JSON"));
  }
  PlaceCounter counter(text.data());
  // With Places::Drop the builder gets no counter, so no lines are counted, though the iterator
  // still reports its position.
  Builder builder(places == Places::Keep ? &counter : nullptr);
  const char* const end = text.data() + text.size();
  bool parsed = nlohmann::json::sax_parse(
      TrackingIterator(text.data(), counter.furthest()), TrackingIterator(end, nullptr), &builder,
      nlohmann::json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed) return err(builder.error());
  // The lexer takes a NUL for the end of the input, so a value followed by a
  // NUL and anything at all would pass; inside a string it is already refused.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    Value at;
    PlaceCounter up_to(text.data());
    *up_to.furthest() = text.data() + nul + 1;
    up_to.mark(at);
    return err("parse error at line " + std::to_string(at.line) + ", column " +
               std::to_string(at.column) + ": a NUL byte is not JSON");
  }
  return builder.take_root();
}

std::string place_of(const Value& v) {
  // Lines count from 1, so 0 is free to mean "no place".
  if (v.line == 0) return {};
  return " at line " + std::to_string(v.line) + " column " + std::to_string(v.column);
}

std::string invalid_type(const Value& v, std::string_view expected) {
  std::string what;
  switch (v.kind) {
    case Value::Kind::Null:
      what = "null";
      break;
    case Value::Kind::Bool:
      what = v.boolean ? "boolean `true`" : "boolean `false`";
      break;
    case Value::Kind::Unsigned:
      what = "integer `" + std::to_string(v.unsigned_number) + "`";
      break;
    case Value::Kind::Negative:
      what = "integer `" + std::to_string(v.negative_number) + "`";
      break;
    case Value::Kind::Float:
      what = "floating point `" + format_double(v.number) + "`";
      break;
    case Value::Kind::String:
      what = "string " + quote(v.string);
      break;
    case Value::Kind::Array:
      what = "sequence";
      break;
    case Value::Kind::Object:
      what = "map";
      break;
  }
  return "invalid type: " + what + ", expected " + std::string(expected);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Where char is signed, bytes from 0x80 up would compare as negative and be escaped; the
        // cast lets UTF-8 text through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string format_double(double d) { return format_number(d, 1e-5, 1e16); }

std::string format_float(float f) { return format_number(f, 1e-6f, 1e13f); }

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

// After a key the separator is already written, so only the flag is cleared. At the top level
// nothing is due; in an array, items after the first get a comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(levels_.size());
  level.empty = false;
}

void Writer::open(char bracket, bool is_object) {
  // Must precede the push: the new container is an item of its parent, so the comma and the change
  // of `empty` belong to the parent's level.
  before_value();
  out_ += bracket;
  levels_.push_back({is_object, true});
}

// Needs an open level. Popping before the indent lines the bracket up with its opening line, and
// an empty container stays together as `{}` or `[]`.
void Writer::close(char bracket) {
  bool had_members = !levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::Pretty && had_members) newline_indent(levels_.size());
  out_ += bracket;
}

Writer& Writer::begin_object() {
  open('{', true);
  return *this;
}

Writer& Writer::end_object() {
  close('}');
  return *this;
}

Writer& Writer::begin_array() {
  open('[', false);
  return *this;
}

Writer& Writer::end_array() {
  close(']');
  return *this;
}

// Needs an open object, and one value must follow. The comma and indentation for the pair are
// written here, and after_key_ tells before_value() to add none.
Writer& Writer::key(std::string_view k) {
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(levels_.size());
  level.empty = false;
  out_ += quote(k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  out_ += quote(s);
  return *this;
}

Writer& Writer::unsigned_number(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::signed_number(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::double_number(double d) {
  before_value();
  out_ += format_double(d);
  return *this;
}

Writer& Writer::float_number(float f) {
  before_value();
  out_ += format_float(f);
  return *this;
}

Writer& Writer::value(const Value& v, KeyOrder order) {
  switch (v.kind) {
    case Value::Kind::Null:
      return null();
    case Value::Kind::Bool:
      return boolean(v.boolean);
    case Value::Kind::Unsigned:
      return unsigned_number(v.unsigned_number);
    case Value::Kind::Negative:
      return signed_number(v.negative_number);
    case Value::Kind::Float:
      return double_number(v.number);
    case Value::Kind::String:
      return string(v.string);
    case Value::Kind::Array:
      begin_array();
      for (const Value& item : v.items) value(item, order);
      return end_array();
    case Value::Kind::Object: {
      std::vector<const Value::Member*> members;
      for (const auto& m : v.members) members.push_back(&m);
      if (order == KeyOrder::ByteOrder) {
        // std::string compares bytes as unsigned, so "Z" comes before "a" and non-ASCII keys come
        // last. The stable sort keeps repeated keys in their given order; sorting pointers leaves
        // v untouched.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto* a, const auto* b) { return a->first < b->first; });
      }
      begin_object();
      for (const auto* m : members) {
        key(m->first);
        value(m->second, order);
      }
      return end_object();
    }
  }
  return *this;
}

}  // namespace dazo::json
