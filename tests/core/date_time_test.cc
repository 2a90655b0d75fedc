/*
 * Checks reading and writing of RFC 3339 times under chosen local zones. Each test that depends on
 * local time holds a LocalZone, which changes the TZ variable for the whole process and puts it
 * back at the end of the scope. Writing uses the local offset and reading must return the same
 * instant, including at the ends of the year range and for offsets with seconds.
 */
#include "core/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace dazo {
namespace {

// Runs the body with the process's local zone set to `tz`.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied at once, because the setenv call below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ value.
    tzset();
  }
  ~LocalZone() {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved_;
};

// 2026-12-19T10:04:05Z
constexpr std::int64_t kInstant = 1797674645;

TEST(DateTime, WritesFractionAndOffset) {
  struct Case {
    const char* tz;
    std::uint32_t nanos;
    const char* text;
  };
  // The fraction takes none, three, six or nine digits, whichever is the fewest that loses
  // nothing. TZ strings count hours west of Greenwich, so "3:30" is behind UTC and gives
  // 06:34:05-03:30.
  const Case cases[] = {
      {"UTC0", 0, "2026-12-19T10:04:05Z"},
      {"UTC0", 250'000'000, "2026-12-19T10:04:05.250Z"},
      {"UTC0", 1'000, "2026-12-19T10:04:05.000001Z"},
      {"UTC0", 100, "2026-12-19T10:04:05.000000100Z"},
      {"<-0330>3:30", 0, "2026-12-19T06:34:05-03:30"},
      {"<+03>-3", 0, "2026-12-19T13:04:05+03:00"},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.tz);
    EXPECT_EQ(DateTime::from_unix(kInstant, c.nanos).to_rfc3339(), c.text);
  }
}

TEST(DateTime, ReadsAsTheSameMomentInTheLocalZone) {
  LocalZone zone("<+03>-3");
  const char* same_moment[] = {
      "2026-12-19T10:04:05Z",   "2026-12-19t10:04:05z",      "2026-12-19 10:04:05UTC",
      "2026-12-19T10:04:05utc", "2026-12-19T13:04:05+03:00", "2026-12-19T06:34:05-03:30",
      "2026-12-19T10:04:05Z  ",
  };
  for (const char* text : same_moment) {
    auto t = DateTime::parse(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error();
    EXPECT_EQ(t->unix_seconds(), kInstant) << text;
    // The offset in the text is not kept: the time is written back in the local zone.
    EXPECT_EQ(t->to_rfc3339(), "2026-12-19T13:04:05+03:00") << text;
  }
}

TEST(DateTime, EveryWrittenTimeReadsBackAsTheSameInstant) {
  struct Case {
    const char* tz;
    const char* text;
    const char* written;
  };
  // In the first LMT row the wall clock is 12:34:22, at 2:30:17 ahead. The offset is cut to +02:30
  // and the time is shifted to 12:34:05 to match, so the instant survives.
  const Case cases[] = {
      {"UTC0", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"UTC0", "0999-01-01T00:00:00Z", "0999-01-01T00:00:00Z"},
      {"UTC0", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"<-05>5", "0001-01-01T00:00:00Z", "0000-12-31T19:00:00-05:00"},
      {"<+03>-3", "0999-12-31T23:00:00+03:00", "0999-12-31T23:00:00+03:00"},
      // A local year of five digits is written in UTC instead.
      {"<+03>-3", "9999-12-31T23:00:00Z", "9999-12-31T23:00:00Z"},
      // Local mean time: the seconds of the offset cannot be written.
      {"<LMT>-2:30:17", "2026-12-19T10:04:05Z", "2026-12-19T12:34:05+02:30"},
      {"<LMT>2:30:17", "1850-06-01T12:00:00.5Z", "1850-06-01T09:30:00.500-02:30"},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.tz);
    auto t = DateTime::parse(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
    const std::string written = t->to_rfc3339();
    EXPECT_EQ(written, c.written) << c.tz << " " << c.text;
    auto again = DateTime::parse(written);
    ASSERT_TRUE(again.ok()) << written << ": " << again.error();
    EXPECT_EQ(*again, *t) << written;
  }
}

TEST(DateTime, FractionsRoundTrip) {
  LocalZone zone("UTC0");
  // The last text has ten digits, one more than nanoseconds can hold. What the first read keeps
  // must survive writing and reading.
  for (const char* text : {"2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.123456789Z",
                           "2026-01-02T03:04:05.1234567891Z"}) {
    auto t = DateTime::parse(text);
    ASSERT_TRUE(t.ok()) << text;
    auto again = DateTime::parse(t->to_rfc3339());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->nanoseconds(), t->nanoseconds());
  }
  EXPECT_EQ(DateTime::parse("2026-01-02T03:04:05.5Z")->nanoseconds(), 500'000'000u);
}

TEST(DateTime, RefusesIncompleteOrImpossible) {
  // Among the faults are a missing zone or seconds, a day, month or hour out of range, a one-digit
  // offset hour, trailing text and a dot without digits.
  const char* bad[] = {
      "2026-12-19T10:04:05",      "2026-12-19",
      "2026-12-19T10:04Z",        "2026-02-30T10:04:05Z",
      "2026-13-01T10:04:05Z",     "2026-12-19T24:00:00Z",
      "2026-12-19T10:04:05+3:00", "2026-12-19T10:04:05Zx",
      "2026-12-19T10:04:05.Z",    "",
  };
  for (const char* text : bad) EXPECT_FALSE(DateTime::parse(text).ok()) << text;
  // The leap day shows that days are checked against the year, not just the month.
  EXPECT_TRUE(DateTime::parse("2024-02-29T00:00:00Z").ok());
}

TEST(DateTime, FormatsLocalWallClock) {
  LocalZone zone("<+03>-3");
  // 10:04:05 UTC is 13:04:05 at three hours ahead.
  EXPECT_EQ(DateTime::from_unix(kInstant).format("%Y%m%d-%H%M%S"), "20261219-130405");
}

}  // namespace
}  // namespace dazo
