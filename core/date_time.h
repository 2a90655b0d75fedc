// The system's one date-time: a point in time to the nanosecond together with
// the UTC offset the local zone had at that point.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dazo {

class DateTime {
 public:
  DateTime() = default;

  // The local clock now.
  static DateTime now();
  // A point given as Unix time, with the offset the local zone has at it.
  static DateTime from_unix(std::int64_t seconds, std::uint32_t nanoseconds = 0);
  // RFC 3339 text ("T", "t" or a space between date and time; "Z", "z", "UTC"
  // in any case, or a signed offset). The point read keeps the local zone's
  // offset at that point, not the text's.
  static Result<DateTime, std::string> parse(std::string_view text);

  // "2026-12-19T10:04:05.250+03:00": fraction only when non-zero, in 3, 6 or
  // 9 digits; "Z" for a zero offset.
  std::string to_rfc3339() const;
  // strftime of the local wall-clock fields ("%Y%m%d-%H%M%S" for meeting ids).
  std::string format(const char* pattern) const;

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanoseconds() const { return nanos_; }
  std::int32_t offset_seconds() const { return offset_; }

  // The same instant compares equal whatever the offset.
  friend bool operator==(const DateTime& a, const DateTime& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace dazo
