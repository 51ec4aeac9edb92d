#include "json/time_text.h"

#include <gtest/gtest.h>

using namespace qiv::json;

TEST(JsonTime, FormatsRfc3339) {
  // Expected texts worked out independently (Python's datetime).
  struct Case { TimePoint t; const char* want; };
  const Case cases[] = {
      {zeroTime, "0001-01-01T00:00:00Z"},
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {{1709294405, 0, 0}, "2024-03-01T12:00:05Z"},
      {{1709164800, 0, 0}, "2024-02-29T00:00:00Z"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z"},
      {{-2203891200, 0, 0}, "1900-03-01T00:00:00Z"},  // 1900 has no leap day
      {{-11670912001, 0, 0}, "1600-02-29T23:59:59Z"},
      {{-62130499200, 0, 0}, "0001-03-01T00:00:00Z"},
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
      // The fraction only when not zero, trailing zeros dropped.
      {{0, 500000000, 0}, "1970-01-01T00:00:00.5Z"},
      {{0, 1, 0}, "1970-01-01T00:00:00.000000001Z"},
      {{0, 120000, 0}, "1970-01-01T00:00:00.00012Z"},
      // The zone: the local time and a signed hours:minutes offset.
      {{1709294405, 0, 3600}, "2024-03-01T13:00:05+01:00"},
      {{1709294405, 0, -19800}, "2024-03-01T06:30:05-05:30"},
      {{0, 250000000, -3600}, "1969-12-31T23:00:00.25-01:00"},
      {{0, 0, 86399}, "1970-01-01T23:59:59+23:59"},
      {{0, 0, 30}, "1970-01-01T00:00:30+00:00"},  // seconds of an offset are not written
      {{0, 0, -30}, "1969-12-31T23:59:30+00:00"},
  };
  for (const auto& c : cases) {
    auto text = formatTime(c.t);
    ASSERT_TRUE(text) << c.want << ": " << text.error().message;
    EXPECT_EQ(*text, c.want);
  }
}

TEST(JsonTime, RefusesWhatFourDigitYearsCannotHold) {
  const TimePoint cases[] = {
      {-62167219201, 0, 0},           // 0000-01-01 minus a second
      {253402300800, 0, 0},           // 10000-01-01
      {253402300799, 0, 1},           // 9999-12-31T23:59:59Z is year 10000 one zone east
      {INT64_MAX, 0, 0},
      {INT64_MIN, 0, 0},
      {0, 1000000000, 0},
      {0, 0, 86400},
      {0, 0, -86400},
  };
  for (const auto& t : cases) {
    auto text = formatTime(t);
    ASSERT_FALSE(text) << t.unixSeconds << " " << t.nanoseconds << " " << t.utcOffsetSeconds;
    EXPECT_EQ(text.error().id, "json.time");
  }
}
