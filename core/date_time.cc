/*
 * Keeps a date-time as Unix seconds, nanoseconds and a local UTC offset. now and parse both end in
 * from_unix, which normalises the nanoseconds and looks up the offset; an offset in parsed text
 * serves just to find the instant. Output runs the other way: to_rfc3339 and format add an offset
 * to the seconds and split the sum with gmtime_r, so the zone is not consulted again. Cursor is
 * the reader parse moves over its text.
 */
#include "core/date_time.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace dazo {

namespace {

// The offset is the one in force at that instant, so summer and winter dates can differ in one
// zone. A time that cannot be broken down gets 0, which is written as "Z".
std::int32_t local_offset_at(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: -1 gives era -1
  // and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, 155 / 5 = 31 for
  // April, 308 / 5 = 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the day count of 1970-01-01 itself: era 4 gives
  // 584388, doe is 135080, and the result is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to be 1 to 12, since it indexes the table.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Forward-only reader. A step that fails leaves the position where it was, so the caller can try
// another form, and i_ never passes the end as long as next() is called with a character left.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool digits(std::size_t n, int& out) {
    if (s_.size() - i_ < n) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      out = out * 10 + (c - '0');
    }
    i_ += n;
    return true;
  }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool take_any(std::string_view chars) {
    if (i_ < s_.size() && chars.find(s_[i_]) != std::string_view::npos) {
      ++i_;
      return true;
    }
    return false;
  }
  // Only the text is raised to upper case, so the word must be given in capitals.
  bool take_word_ci(std::string_view word) {
    if (s_.size() - i_ < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (std::toupper(static_cast<unsigned char>(s_[i_ + k])) != word[k]) return false;
    }
    i_ += word.size();
    return true;
  }
  bool peek_digit() const {
    return i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]));
  }
  // Has no bounds check of its own; parse calls it after peek_digit has said yes.
  char next() { return s_[i_++]; }
  bool rest_is_space() const {
    for (std::size_t k = i_; k < s_.size(); ++k) {
      if (!std::isspace(static_cast<unsigned char>(s_[k]))) return false;
    }
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

DateTime DateTime::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return from_unix(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

// Whole seconds in the nanoseconds are carried over: 10 s and 1,500,000,000 ns become 11 s and
// 500,000,000 ns. The offset is looked up after the carry, for the final second.
DateTime DateTime::from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
  DateTime t;
  t.seconds_ = seconds + nanoseconds / 1'000'000'000;
  t.nanos_ = nanoseconds % 1'000'000'000;
  t.offset_ = local_offset_at(t.seconds_);
  return t;
}

Result<DateTime, std::string> DateTime::parse(std::string_view text) {
  auto bad = [&](const char* why) {
    return err("invalid date-time \"" + std::string(text) + "\": " + why);
  };
  Cursor c(text);
  int year, month, day, hour, minute, second;
  if (!c.digits(4, year) || !c.take('-') || !c.digits(2, month) || !c.take('-') ||
      !c.digits(2, day)) {
    return bad("expected a date YYYY-MM-DD");
  }
  if (!c.take_any("Tt ")) return bad("expected T and a time after the date");
  if (!c.digits(2, hour) || !c.take(':') || !c.digits(2, minute) || !c.take(':') ||
      !c.digits(2, second)) {
    return bad("expected a time HH:MM:SS");
  }
  std::uint32_t nanos = 0;
  if (c.take('.')) {
    if (!c.peek_digit()) return bad("expected digits after the decimal point");
    int digits = 0;
    while (c.peek_digit()) {
      int d = c.next() - '0';
      // Digits past the ninth are consumed but dropped, so longer fractions are cut, not rounded.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(d);
      ++digits;
    }
    // Scales a short fraction to nanoseconds: ".25" leaves 25 after two digits and ends as
    // 250,000,000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (c.take_any("Zz") || c.take_word_ci("UTC")) {
    offset = 0;
  } else if (bool east = c.take('+'); east || c.take('-')) {
    int oh, om;
    if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om) || oh > 23 || om > 59) {
      return bad("expected an offset +HH:MM");
    }
    // The sign covers the minutes too: "-03:30" is -12600.
    offset = (east ? 1 : -1) * (oh * 3600 + om * 60);
  } else {
    return bad("expected an offset (Z or +HH:MM)");
  }
  if (!c.rest_is_space()) return bad("unexpected text after the offset");
  // The month is tested first because days_in_month may not be called with one out of range.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return bad("no such date");
  }
  // A leap second (60) is read as the first instant of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return bad("no such time");
  // Local time minus its offset is UTC: 10:04:05+03:00 becomes 07:04:05.
  std::int64_t seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  return from_unix(seconds, nanos);
}

std::string DateTime::to_rfc3339() const {
  // The reader takes offsets in whole minutes and years of four digits. A
  // zone's local mean time (+02:30:17) is written with its minutes only, and
  // a local year outside 0000-9999 with an offset that keeps it inside; the
  // wall clock follows the offset written, so the instant survives a rewrite.
  constexpr std::int32_t kWidest = 23 * 3600 + 59 * 60;
  // The remainder takes the sign of the offset, so both sides move toward zero: 9017 becomes 9000
  // and -9017 becomes -9000.
  const std::int32_t minutes_only = offset_ - offset_ % 60;
  std::int32_t offset = minutes_only;
  std::tm tm{};
  // Takes the first candidate that gives a four-digit year. For 10000-01-01T02:30:00Z in a UTC
  // zone the first two fail, and -23:59 gives 9999-12-31T02:31:00-23:59, the same instant.
  for (std::int32_t candidate : {minutes_only, 0, -kWidest, kWidest}) {
    std::time_t wall = static_cast<std::time_t>(seconds_ + candidate);
    if (gmtime_r(&wall, &tm) == nullptr) continue;
    offset = candidate;
    if (tm.tm_year >= -1900 && tm.tm_year <= 9999 - 1900) break;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos_ != 0) {
    // Picks the shortest of the three widths that loses nothing: 250,000,000 is written ".250",
    // 1,500 is written ".000001500".
    if (nanos_ % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03u", nanos_ / 1'000'000);
    } else if (nanos_ % 1'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06u", nanos_ / 1'000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09u", nanos_);
    }
    out += buf;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the split works on the magnitude: -12600 gives 210
    // minutes and "-03:30".
    int minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out += buf;
  }
  return out;
}

std::string DateTime::format(const char* pattern) const {
  // The wall clock is the stored instant shifted by the stored offset, so the
  // text agrees with the offset written beside it.
  std::time_t wall = static_cast<std::time_t>(seconds_ + offset_);
  std::tm tm{};
  gmtime_r(&wall, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit the buffer, and the result is then an empty
  // string.
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace dazo
