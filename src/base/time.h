// Time stamps in the layouts the program prints and reads: the console clock, the default
// structured-log stamp, and RFC 3339 (with and without nanoseconds).
//
// A time_point of the system clock holds nanoseconds since 1970 and so covers the years 1678 to
// 2262. The zero time of the records ("0001-01-01T00:00:00Z") is outside that range: it is
// written as std::nullopt, which FormatRFC3339 prints as that text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::base {

using TimePoint = std::chrono::system_clock::time_point;

// The quoting of the time package's errors, for times and durations alike: like %q, but every
// byte outside printable ASCII (valid multi-byte characters too) becomes \xNN.
std::string TimeQuote(std::string_view s);

// The text of the zero time in RFC 3339.
inline constexpr std::string_view kZeroTimeRFC3339 = "0001-01-01T00:00:00Z";

// Whether RFC 3339 carries the second's fraction: `nano` writes up to nine digits with
// trailing zeros (and a bare point) removed.
enum class Precision { seconds, nano };

// The zone a time is shown in: the process's local zone (TZ), UTC, or a fixed offset.
class Zone {
 public:
  // The local zone as the C library sees it (TZ, else /etc/localtime).
  static Zone Local() { return Zone(Kind::local, 0); }
  static Zone UTC() { return Zone(Kind::fixed, 0); }
  // A fixed offset east of UTC (negative for west), e.g. +02:00 is Fixed(7200s).
  static Zone Fixed(std::chrono::seconds east) {
    return Zone(Kind::fixed, static_cast<int>(east.count()));
  }

  bool is_local() const { return kind_ == Kind::local; }
  int offset_seconds() const { return offset_; }

 private:
  enum class Kind { local, fixed };
  Zone(Kind kind, int offset) : kind_(kind), offset_(offset) {}
  Kind kind_;
  int offset_;
};

// The console clock "[15:04:05.000]" in local time, brackets included.
std::string LogClock(TimePoint t);

// "2006/01/02 15:04:05" in local time: the default structured logger's stamp.
std::string SlogDefaultStamp(TimePoint t);

// RFC 3339 "2006-01-02T15:04:05Z07:00" ("Z" when the offset is zero); with Precision::nano the
// fraction ".999999999" is added with trailing zeros trimmed.
std::string FormatRFC3339(TimePoint t, Precision precision = Precision::seconds,
                          Zone zone = Zone::Local());

// As above; nullopt stands for the zero time and prints "0001-01-01T00:00:00Z".
std::string FormatRFC3339(std::optional<TimePoint> t, Precision precision = Precision::seconds,
                          Zone zone = Zone::Local());

// The time written by a layout in the reference-time notation ("January 2, 2006 at 3:04 PM"):
// January Jan Monday Mon 2006 06 01 1 02 2 _2 15 03 3 04 4 05 5 PM pm stand for the parts of
// `t`; everything else is copied. Names are English whatever the locale says.
std::string FormatLayout(TimePoint t, std::string_view layout, Zone zone = Zone::Local());

// A time read from RFC 3339 text, with the offset it was written in.
struct ParsedTime {
  TimePoint time;
  std::chrono::seconds offset{0};  // east of UTC; 0 for "Z"
};

// Reads RFC 3339 with an optional fraction of any length (digits past the ninth are dropped)
// and "Z" or "±hh:mm". Errors are worded as Go's time.Parse words them
// (`parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`); a date the
// clock cannot hold is an error too.
Result<ParsedTime> ParseRFC3339Offset(std::string_view text);

// ParseRFC3339Offset without the offset.
Result<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace zorv::base
