/*
 * Converts system-clock time points to text and back. Split turns a time point into broken-down
 * civil time, nanoseconds and a UTC offset for the chosen zone. The Put helpers append that
 * split's fields, so LogClock, SlogDefaultStamp, FormatRFC3339 and FormatLayout each build their
 * layout from one Split call. ParseRFC3339Offset walks the text element by element with GetNum and
 * single-character literal checks, quoting its errors with TimeQuote. It then turns the civil date
 * into days with DaysFromCivil and into nanoseconds with overflow checks. Local times depend on
 * the C library's view of the local zone at the moment of each call.
 */
#include "base/time.h"

#include <time.h>

#include <cstdint>

namespace zorv::base {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Broken-down time plus the offset it was taken in.
struct Civil {
  // Holds wall-clock fields in the zone the time was split for, not UTC unless that zone is UTC.
  struct tm tm {};
  int64_t nanos = 0;  // 0..999999999
  long offset = 0;    // seconds east of UTC
};

// floor rather than truncation keeps nanos in 0..999999999 before 1970: -0.5 s splits into secs -1
// and nanos 500000000. For a fixed zone the offset is added to the seconds before gmtime_r, so the
// fields read as wall time in that zone, and c.offset comes from the zone itself.
Civil Split(TimePoint t, Zone zone) {
  Civil c;
  const auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<seconds>(since);
  c.nanos = std::chrono::duration_cast<nanoseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  if (zone.is_local()) {
    localtime_r(&tt, &c.tm);
    c.offset = c.tm.tm_gmtoff;
  } else {
    c.offset = zone.offset_seconds();
    tt += c.offset;
    gmtime_r(&tt, &c.tm);
  }
  return c;
}

// Always writes two digits, so a value of 100 or more keeps only its last two: 123 gives "23".
void Put2(std::string& s, int v) {
  s.push_back(static_cast<char>('0' + v / 10 % 10));
  s.push_back(static_cast<char>('0' + v % 10));
}

// Go writes years with at least four digits and a minus sign before negative ones.
void PutYear(std::string& s, int64_t year) {
  if (year < 0) {
    s.push_back('-');
    year = -year;
  }
  // Digits are gathered least significant first, padded with zeros to four and written back in
  // reverse: 812 gives "0812", -5 gives "-0005".
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + year % 10);
    year /= 10;
  } while (year > 0);
  for (int i = n; i < 4; ++i) s.push_back('0');
  while (n > 0) s.push_back(buf[--n]);
}

void PutDate(std::string& s, const struct tm& tm, char sep) {
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
  PutYear(s, static_cast<int64_t>(tm.tm_year) + 1900);
  s.push_back(sep);
  Put2(s, tm.tm_mon + 1);
  s.push_back(sep);
  Put2(s, tm.tm_mday);
}

void PutClock(std::string& s, const struct tm& tm) {
  Put2(s, tm.tm_hour);
  s.push_back(':');
  Put2(s, tm.tm_min);
  s.push_back(':');
  Put2(s, tm.tm_sec);
}

void PutOffset(std::string& s, long offset) {
  if (offset == 0) {
    s.push_back('Z');
    return;
  }
  // Seconds of an offset are dropped, and the sign follows the whole minutes, as in Go.
  long minutes = offset / 60;
  // Example: an offset of 19845 s (+5:30:45) gives 330 minutes, written "+05:30". An offset of -30
  // s gives 0 minutes and is written "+00:00", because the test sees the minutes rather than the
  // offset.
  s.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  Put2(s, static_cast<int>(minutes / 60));
  s.push_back(':');
  Put2(s, static_cast<int>(minutes % 60));
}

}  // namespace

// Bytes of 0x80 and up and controls below a blank become \x with two lower-case hex digits. A
// quote or backslash gets a backslash before it. DEL (0x7f) is kept as it is. For example é, the
// bytes C3 A9, becomes \xc3\xa9.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Used only in error messages; the parser below checks the elements of this layout in order by
// hand.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Bounds-checked, so callers may probe positions past the end.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Two digits, or one when !fixed; false when there is no digit.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // Consumes what it reads from s, which lets callers carry on after the element; on failure s is
  // left untouched. With "7:" a non-fixed read gives 7 and leaves ":", while a fixed read fails.
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// month must be 1..12, which the parser checks before calling. February has 29 days in leap years:
// 2000 and 2024 are leap years, 1900 is not.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so the leap day ends a year; January and February belong to the
  // year before. Example 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  // For negative years era rounds toward minus infinity, which keeps yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// The first token in the chain that matches at the current place wins. So "January" is tried
// before "Jan", "2006" before "2", "01" before "1" and "_2" before "2". Any byte that starts no
// token is copied alone. Example: layout "Jan _2 15:04" at 2024-03-05 09:07 gives "Mar  5 09:07".
std::string FormatLayout(TimePoint t, std::string_view layout, Zone zone) {
  static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
  static constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  const Civil c = Split(t, zone);
  const struct tm& tm = c.tm;
  // Both hour 0 and hour 12 map to 12, so 00:30 shows as 12 with AM and 13:00 as 1.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::string out;
  size_t i = 0;
  // Tokens are tried longest first at each place, as the reference notation reads them.
  auto take = [&](std::string_view token) {
    if (layout.substr(i, token.size()) != token) return false;
    i += token.size();
    return true;
  };
  while (i < layout.size()) {
    if (take("January")) {
      out += kMonths[tm.tm_mon];
    } else if (take("Jan")) {
      // The short names are the first three letters of the full English names.
      out.append(kMonths[tm.tm_mon], 3);
    } else if (take("Monday")) {
      out += kDays[tm.tm_wday];
    } else if (take("Mon")) {
      out.append(kDays[tm.tm_wday], 3);
    } else if (take("2006")) {
      PutYear(out, static_cast<int64_t>(tm.tm_year) + 1900);
    } else if (take("01")) {
      Put2(out, tm.tm_mon + 1);
    } else if (take("02")) {
      Put2(out, tm.tm_mday);
    } else if (take("03")) {
      Put2(out, hour12);
    } else if (take("04")) {
      Put2(out, tm.tm_min);
    } else if (take("05")) {
      Put2(out, tm.tm_sec);
    } else if (take("06")) {
      Put2(out, (tm.tm_year + 1900) % 100);
    } else if (take("15")) {
      Put2(out, tm.tm_hour);
    } else if (take("1")) {
      out += std::to_string(tm.tm_mon + 1);
    } else if (take("_2")) {
      if (tm.tm_mday < 10) out.push_back(' ');
      out += std::to_string(tm.tm_mday);
    } else if (take("2")) {
      out += std::to_string(tm.tm_mday);
    } else if (take("3")) {
      out += std::to_string(hour12);
    } else if (take("4")) {
      out += std::to_string(tm.tm_min);
    } else if (take("5")) {
      out += std::to_string(tm.tm_sec);
    } else if (take("PM")) {
      out += tm.tm_hour >= 12 ? "PM" : "AM";
    } else if (take("pm")) {
      out += tm.tm_hour >= 12 ? "pm" : "am";
    } else {
      out.push_back(layout[i++]);
    }
  }
  return out;
}

// Milliseconds are truncated, not rounded: nanos 123456789 give 123, written as '1' and then
// Put2's "23", for "[09:07:05.123]".
std::string LogClock(TimePoint t) {
  const Civil c = Split(t, Zone::Local());
  std::string s;
  s.reserve(14);
  s.push_back('[');
  PutClock(s, c.tm);
  s.push_back('.');
  const int ms = static_cast<int>(c.nanos / 1000000);
  s.push_back(static_cast<char>('0' + ms / 100));
  Put2(s, ms % 100);
  s.push_back(']');
  return s;
}

std::string SlogDefaultStamp(TimePoint t) {
  const Civil c = Split(t, Zone::Local());
  std::string s;
  s.reserve(19);
  PutDate(s, c.tm, '/');
  s.push_back(' ');
  PutClock(s, c.tm);
  return s;
}

// The 35 reserved bytes cover a 19-byte date and time, a 10-byte fraction and a 6-byte offset.
std::string FormatRFC3339(TimePoint t, Precision precision, Zone zone) {
  const Civil c = Split(t, zone);
  std::string s;
  s.reserve(35);
  PutDate(s, c.tm, '-');
  s.push_back('T');
  PutClock(s, c.tm);
  // The nine digits are filled from the right, then trailing zeros are trimmed: nanos 120000000
  // give ".12" and 5 gives ".000000005". A zero fraction writes no point at all.
  if (precision == Precision::nano && c.nanos != 0) {
    char digits[9];
    int64_t n = c.nanos;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    s.push_back('.');
    s.append(digits, static_cast<size_t>(len));
  }
  PutOffset(s, c.offset);
  return s;
}

std::string FormatRFC3339(std::optional<TimePoint> t, Precision precision, Zone zone) {
  if (!t) return std::string(kZeroTimeRFC3339);
  return FormatRFC3339(*t, precision, zone);
}

// Elements are checked in layout order. A failure reports the text remaining at that point and the
// layout element expected there. "2024/01..." fails as cannot parse "/01..." as "-", and
// "2024-13-..." fails as month out of range.
Result<ParsedTime> ParseRFC3339Offset(std::string_view text) {
  std::string_view value = text;
  auto cannot = [&](std::string_view value_elem, std::string_view layout_elem) {
    return Fail(Error("parsing time " + TimeQuote(text) + " as " + TimeQuote(kLayout) +
                          ": cannot parse " + TimeQuote(value_elem) + " as " +
                          TimeQuote(layout_elem),
                      ErrorKind::invalid));
  };
  auto out_of_range = [&](std::string_view what) {
    return Fail(
        Error("parsing time " + TimeQuote(text) + ": " + std::string(what) + " out of range",
              ErrorKind::invalid));
  };
  // The literal text before an element, as Go's layout walker checks it.
  auto skip = [&](char literal) {
    if (value.empty() || value[0] != literal) return false;
    value.remove_prefix(1);
    return true;
  };

  // Year: four digits.
  if (value.size() < 4 || !IsDigit(value, 0) || !IsDigit(value, 1) || !IsDigit(value, 2) ||
      !IsDigit(value, 3)) {
    return cannot(value, "2006");
  }
  const int64_t year =
      (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
  value.remove_prefix(4);

  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  if (!skip('-')) return cannot(value, "-");
  {
    // hold keeps the text as it was before the element, so the message shows the element from its
    // start.
    std::string_view hold = value;
    if (!GetNum(value, true, month)) return cannot(hold, "01");
    // Month is range-checked at once because DaysIn needs 1..12. The day waits until the end, when
    // month and year are both known.
    if (month <= 0 || month > 12) return out_of_range("month");
  }
  if (!skip('-')) return cannot(value, "-");
  {
    std::string_view hold = value;
    if (!GetNum(value, true, day)) return cannot(hold, "02");
  }
  if (!skip('T')) return cannot(value, "T");
  {
    std::string_view hold = value;
    // The hour may be a single digit: "2024-01-02T9:00:00Z" parses.
    if (!GetNum(value, false, hour)) return cannot(hold, "15");
    if (hour >= 24) return out_of_range("hour");
  }
  if (!skip(':')) return cannot(value, ":");
  {
    std::string_view hold = value;
    if (!GetNum(value, true, minute)) return cannot(hold, "04");
    if (minute >= 60) return out_of_range("minute");
  }
  if (!skip(':')) return cannot(value, ":");
  {
    std::string_view hold = value;
    if (!GetNum(value, true, second)) return cannot(hold, "05");
    if (second >= 60) return out_of_range("second");
    // A fraction is accepted after the seconds although the layout has none; Go reads at most
    // nine digits and skips the rest.
    if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
      // ".5" gives n 2 and nanos 5, then eight more tenfold steps make 500000000. ".1234567891234"
      // uses only its first nine digits, giving 123456789, and the rest is consumed unread.
      size_t n = 2;
      while (IsDigit(value, n)) ++n;
      const size_t used = n > 10 ? 10 : n;
      for (size_t i = 1; i < used; ++i) nanos = nanos * 10 + (value[i] - '0');
      for (size_t i = used; i < 10; ++i) nanos *= 10;
      value.remove_prefix(n);
    }
  }
  int64_t offset = 0;
  {
    std::string_view hold = value;
    if (!value.empty() && value[0] == 'Z') {
      value.remove_prefix(1);
    } else {
      // For "+05:30" the hours are at 1..2 and the minutes at 4..5. The sign is tested after the
      // digits, so every malformed offset gets the same "Z07:00" message.
      if (value.size() < 6 || value[3] != ':') return cannot(hold, "Z07:00");
      std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
      int hr = 0, mn = 0;
      if (!GetNum(hh, true, hr) || !GetNum(mm, true, mn)) return cannot(hold, "Z07:00");
      if (value[0] != '+' && value[0] != '-') return cannot(hold, "Z07:00");
      value.remove_prefix(6);
      if (hr > 24) return out_of_range("time zone offset hour");
      if (mn > 60) return out_of_range("time zone offset minute");
      // "+05:30" gives 19800 s and "-05:30" gives -19800 s.
      offset = (hr * 60 + mn) * 60;
      if (hold[0] == '-') offset = -offset;
    }
  }
  if (!value.empty()) {
    return Fail(Error("parsing time " + TimeQuote(text) + ": extra text: " + TimeQuote(value),
                      ErrorKind::invalid));
  }
  // The day is checked only after the whole text has parsed, so offset and extra-text errors come
  // first. "2023-02-29T00:00:00Z" fails as day out of range.
  if (day < 1 || day > DaysIn(month, year)) return out_of_range("day");

  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
  const int64_t secs =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  int64_t total = 0;
  // Seconds beyond what int64 nanoseconds can hold, such as a year past 2262, are reported as year
  // out of range.
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return out_of_range("year");
  }
  ParsedTime parsed;
  parsed.time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(total)));
  parsed.offset = seconds(offset);
  return parsed;
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto parsed = ZORV_TRY(ParseRFC3339Offset(text));
  return parsed.time;
}

}  // namespace zorv::base
