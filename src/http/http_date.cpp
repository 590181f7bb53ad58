// See http_date.hpp. Names of days and months are written out here rather than
// taken from strftime, whose output follows the process's locale.
#include "http/http_date.hpp"

#include <cstdio>
#include <cstring>

namespace tarvel {
namespace {

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January) in formatHttpDate; parseHttpDate
// matches the month against these exactly, so case matters.
constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The caller must keep pos + count within s, which parseHttpDate's length check does. "06" at pos
// 5 gives 6; a non-digit returns false and leaves a partial value in out.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  // The 29 characters of a four-digit-year date fit in buf; snprintf cuts longer output short
  // rather than overrun it.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", dayNames[tm.tm_wday],
                tm.tm_mday, monthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions throughout.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
    return std::nullopt;
  std::tm tm{};
  int year = 0;
  if (!digits(s, 5, 2, tm.tm_mday) || !digits(s, 12, 4, year) || !digits(s, 17, 2, tm.tm_hour) ||
      !digits(s, 20, 2, tm.tm_min) || !digits(s, 23, 2, tm.tm_sec))
    return std::nullopt;
  tm.tm_year = year - 1900;
  // The value -1 marks that no month name matched.
  tm.tm_mon = -1;
  for (int m = 0; m < 12; ++m)
    if (s.substr(8, 3) == monthNames[m]) tm.tm_mon = m;
  // A second of 60 is allowed for a leap second. The day is not checked against the month's
  // length, and the day name at positions 0 to 2 is never read.
  if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return std::nullopt;
  // timegm reads the fields as UTC, so the local time zone plays no part.
  return ::timegm(&tm);
}

}  // namespace tarvel
