#include "json/time_text.h"

#include <cstdio>

namespace qiv::json {

namespace {

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01, worked out in
// 400-year eras of 146,097 days that start on March 1st (so the leap day
// is the last day of an era-year).
CivilDate dateFromDays(int64_t days) {
  days += 719468;  // days from 0000-03-01 to 1970-01-01
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;                                           // 0..146096
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0..399
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // 0..365
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;                                // 0..11
  const unsigned day = unsigned(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const unsigned month = unsigned(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

p2p::Error timeError(const char* why) { return p2p::Error("json.time", std::string("time: ") + why); }

}  // namespace

p2p::Result<std::string> formatTime(const TimePoint& t) {
  if (t.nanoseconds > 999'999'999) return timeError("nanoseconds out of range");
  if (t.utcOffsetSeconds <= -86400 || t.utcOffsetSeconds >= 86400) return timeError("zone offset of a day or more");
  // Years 0 to 9999 span these seconds; checking first keeps the sums
  // below far from overflow.
  constexpr int64_t firstSecond = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t lastSecond = 253402300799;   // 9999-12-31T23:59:59Z
  if (t.unixSeconds < firstSecond - 86400 || t.unixSeconds > lastSecond + 86400) return timeError("year outside 0 to 9999");
  const int64_t local = t.unixSeconds + t.utcOffsetSeconds;
  if (local < firstSecond || local > lastSecond) return timeError("year outside 0 to 9999");

  const int64_t days = floorDiv(local, 86400);
  const int64_t secondOfDay = local - days * 86400;
  const CivilDate d = dateFromDays(days);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(d.year), d.month,
                        d.day, int(secondOfDay / 3600), int(secondOfDay / 60 % 60), int(secondOfDay % 60));
  std::string out(buf, size_t(n));
  if (t.nanoseconds != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", t.nanoseconds);
    std::string fraction(buf);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  if (t.utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    // Whole minutes of the offset, truncated; an offset of less than a
    // minute reads +00:00 (not -00:00, which means "zone unknown").
    const int minutes = t.utcOffsetSeconds / 60;
    const int absMinutes = minutes < 0 ? -minutes : minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', absMinutes / 60, absMinutes % 60);
    out += buf;
  }
  return out;
}

}  // namespace qiv::json
