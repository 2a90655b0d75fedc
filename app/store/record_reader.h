// Reading a record from a parsed JSON value by a table of its fields, so that
// every record reader follows the same rules: object form with keys in any
// order, a repeated field refused, unknown keys skipped, missing fields
// defaulted or refused; array form with the fields in order.
//
// A record reader is a table and one call:
//
//   constexpr RecordNames kMarkerNames{"struct Marker", "struct Marker with 2 elements"};
//   constexpr RecordField<Marker> kMarkerFields[] = {
//       {"ms", &read_member<&Marker::ms>},
//       {"text", &read_member<&Marker::text>, Presence::Defaulted},
//   };
//   return read_record<Marker>(value, kMarkerNames, kMarkerFields);
//
// A defaulted field keeps the value the record's default constructor gives it.
// Every message the reader makes ends with the place of the value it names,
// when the value was read with its places (json::Places::Keep).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/date_time.h"
#include "core/json.h"

namespace dazo {

using ReadResult = Result<void, std::string>;

enum class Presence {
  Required,           // absent in either form: an error naming the field
  Defaulted,          // absent: the default stays
  DefaultedInObject,  // absent key: the default; absent array element: an error
};

template <class T>
struct RecordField {
  std::string_view key;
  ReadResult (*read)(const json::Value&, T&);
  Presence presence = Presence::Required;
  std::string_view alias = {};  // an older key naming the same field
};

struct RecordNames {
  std::string_view expected;        // "struct Meeting"
  std::string_view expected_array;  // "struct Meeting with 8 elements"
};

// Field values. Null is refused everywhere except by std::optional.
ReadResult read_value(const json::Value& v, std::string& out);
// Only an integer written without fraction or exponent, 0 to 2^64 - 1.
ReadResult read_value(const json::Value& v, std::uint64_t& out);
ReadResult read_value(const json::Value& v, bool& out);
ReadResult read_value(const json::Value& v, float& out);
ReadResult read_value(const json::Value& v, double& out);
ReadResult read_value(const json::Value& v, DateTime& out);

template <class T>
ReadResult read_value(const json::Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto r = read_value(v, inner); !r) return r;
  out = std::move(inner);
  return {};
}

template <class T>
ReadResult read_value(const json::Value& v, std::vector<T>& out) {
  if (v.kind != json::Value::Kind::Array) {
    return err(json::invalid_type(v, "a sequence") + json::place_of(v));
  }
  std::vector<T> items;
  items.reserve(v.items.size());
  for (const json::Value& item : v.items) {
    T element{};
    if (auto r = read_value(item, element); !r) return r;
    items.push_back(std::move(element));
  }
  out = std::move(items);
  return {};
}

template <class M>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Record = C;
};

// The field reader of a table entry: read_value into the member.
template <auto M>
ReadResult read_member(const json::Value& v, typename MemberOf<decltype(M)>::Record& record) {
  return read_value(v, record.*M);
}

namespace record_reader_detail {
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);
}  // namespace record_reader_detail

template <class T>
Result<T, std::string> read_record(const json::Value& v, const RecordNames& names,
                                   std::span<const RecordField<T>> fields) {
  namespace d = record_reader_detail;
  T record{};
  if (v.kind == json::Value::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.members) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != key &&
             (fields[i].alias.empty() || fields[i].alias != key)) {
        ++i;
      }
      if (i == fields.size()) continue;  // not a field: dropped
      if (seen[i]) return err(d::duplicate_field(fields[i].key) + json::place_of(value));
      seen[i] = true;
      if (auto r = fields[i].read(value, record); !r) return err(std::move(r).error());
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) {
        return err(d::missing_field(fields[i].key) + json::place_of(v));
      }
    }
    return record;
  }
  if (v.kind == json::Value::Kind::Array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.items.size()) {
        if (fields[i].presence == Presence::Defaulted) continue;
        return err(d::invalid_length(v.items.size(), names.expected_array) + json::place_of(v));
      }
      if (auto r = fields[i].read(v.items[i], record); !r) return err(std::move(r).error());
    }
    if (v.items.size() > fields.size()) {
      return err(d::invalid_length(v.items.size(), "fewer elements in array") + json::place_of(v));
    }
    return record;
  }
  return err(json::invalid_type(v, names.expected) + json::place_of(v));
}

}  // namespace dazo
