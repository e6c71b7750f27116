#include "base/time.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <clocale>

#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace zorv::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Sets TZ for one test (POSIX rules, so no zone database is needed) and restores it after.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) : env_("TZ", tz) { tzset(); }
  ~ScopedTZ() {
    env_.Restore();
    tzset();
  }

 private:
  testing::ScopedEnv env_;
};

TimePoint At(int y, unsigned m, unsigned d, hours h, minutes min, nanoseconds rest) {
  return TimePoint(sys_days(year(y) / m / d).time_since_epoch() + h + min + rest);
}

const TimePoint kMorning = At(2024, 3, 5, 9h, 41min, 7s + 52ms);

TEST(LogClock, IsBracketedLocalTimeWithMilliseconds) {
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(LogClock(kMorning), "[09:41:07.052]");
    EXPECT_EQ(LogClock(At(2024, 3, 5, 0h, 0min, 999999999ns)), "[00:00:00.999]");
    EXPECT_EQ(LogClock(At(2024, 3, 5, 23h, 59min, 59s)), "[23:59:59.000]");
  }
  {
    ScopedTZ tz("XXX-2");  // two hours east of UTC
    EXPECT_EQ(LogClock(kMorning), "[11:41:07.052]");
  }
}

TEST(SlogDefaultStamp, IsLocalDateAndTime) {
  ScopedTZ tz("XXX+5");  // five hours west of UTC
  EXPECT_EQ(SlogDefaultStamp(kMorning), "2024/03/05 04:41:07");
  EXPECT_EQ(SlogDefaultStamp(At(2024, 1, 1, 2h, 0min, 0s)), "2023/12/31 21:00:00");
}

TEST(FormatRFC3339, ZeroOffsetIsZ) {
  ScopedTZ tz("UTC0");
  EXPECT_EQ(FormatRFC3339(kMorning), "2024-03-05T09:41:07Z");
  EXPECT_EQ(FormatRFC3339(kMorning, Precision::nano), "2024-03-05T09:41:07.052Z");
}

TEST(FormatRFC3339, LocalOffsetIsWrittenAsHoursAndMinutes) {
  {
    ScopedTZ tz("XXX-2");
    EXPECT_EQ(FormatRFC3339(kMorning), "2024-03-05T11:41:07+02:00");
  }
  {
    ScopedTZ tz("XXX+5:30");
    EXPECT_EQ(FormatRFC3339(kMorning), "2024-03-05T04:11:07-05:30");
  }
}

TEST(FormatRFC3339, ExplicitZones) {
  ScopedTZ tz("XXX-2");
  EXPECT_EQ(FormatRFC3339(kMorning, Precision::seconds, Zone::UTC()), "2024-03-05T09:41:07Z");
  EXPECT_EQ(FormatRFC3339(kMorning, Precision::seconds, Zone::Fixed(-1h)),
            "2024-03-05T08:41:07-01:00");
  EXPECT_EQ(FormatRFC3339(kMorning, Precision::seconds, Zone::Fixed(5h + 45min)),
            "2024-03-05T15:26:07+05:45");
}

TEST(FormatRFC3339, NanoTrimsTrailingZeros) {
  struct C {
    nanoseconds frac;
    std::string_view want;
  };
  const C cases[] = {
      {0ns, "2024-03-05T09:41:07Z"},         {123456789ns, "2024-03-05T09:41:07.123456789Z"},
      {100ms, "2024-03-05T09:41:07.1Z"},     {1ns, "2024-03-05T09:41:07.000000001Z"},
      {120us, "2024-03-05T09:41:07.00012Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(At(2024, 3, 5, 9h, 41min, 7s + c.frac), Precision::nano, Zone::UTC()),
              c.want);
  }
}

TEST(FormatRFC3339, TimesBefore1970) {
  EXPECT_EQ(FormatRFC3339(TimePoint(-500ms), Precision::nano, Zone::UTC()),
            "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(FormatRFC3339(At(1900, 1, 1, 0h, 0min, 0s), Precision::seconds, Zone::UTC()),
            "1900-01-01T00:00:00Z");
}

TEST(FormatRFC3339, NulloptIsTheZeroTime) {
  EXPECT_EQ(FormatRFC3339(std::optional<TimePoint>(), Precision::nano), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(std::optional<TimePoint>(kMorning), Precision::seconds, Zone::UTC()),
            "2024-03-05T09:41:07Z");
}

TEST(ParseRFC3339, ReadsFractionsAndOffsets) {
  struct C {
    std::string_view in;
    TimePoint want;
    seconds offset;
  };
  const C cases[] = {
      {"2024-03-05T09:41:07Z", At(2024, 3, 5, 9h, 41min, 7s), 0s},
      {"2024-03-05T11:41:07+02:00", At(2024, 3, 5, 9h, 41min, 7s), 2h},
      {"2024-03-05T04:11:07-05:30", At(2024, 3, 5, 9h, 41min, 7s), -(5h + 30min)},
      {"2024-03-05T09:41:07.052Z", kMorning, 0s},
      {"2024-03-05T09:41:07,5Z", At(2024, 3, 5, 9h, 41min, 7s + 500ms), 0s},
      {"2024-03-05T09:41:07.1234567891Z", At(2024, 3, 5, 9h, 41min, 7s + 123456789ns), 0s},
      {"2024-02-29T00:00:00Z", At(2024, 2, 29, 0h, 0min, 0s), 0s},
      {"1969-12-31T23:59:59.5Z", TimePoint(-500ms), 0s},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339Offset(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->time, c.want) << c.in;
    EXPECT_EQ(r->offset, c.offset) << c.in;
  }
  EXPECT_EQ(*ParseRFC3339("2024-03-05T09:41:07Z"), At(2024, 3, 5, 9h, 41min, 7s));
}

TEST(ParseRFC3339, ErrorsAreWordedAsGo) {
  struct C {
    std::string_view in;
    std::string_view want;
  };
  const C cases[] = {
      {"x", "parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"x\" as \"2006\""},
      {"2024-03-05 09:41:07Z",
       "parsing time \"2024-03-05 09:41:07Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\" 09:41:07Z\" as \"T\""},
      {"2024-3-05T09:41:07Z",
       "parsing time \"2024-3-05T09:41:07Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"3-05T09:41:07Z\" as \"01\""},
      {"2024-03-05T09:41:07",
       "parsing time \"2024-03-05T09:41:07\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"\" as \"Z07:00\""},
      {"2024-03-05T09:41:07+0200",
       "parsing time \"2024-03-05T09:41:07+0200\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"+0200\" as \"Z07:00\""},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2024-13-01T00:00:00Z", "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2024-03-05T24:00:00Z", "parsing time \"2024-03-05T24:00:00Z\": hour out of range"},
      {"2024-03-05T09:60:00Z", "parsing time \"2024-03-05T09:60:00Z\": minute out of range"},
      {"2024-03-05T09:41:60Z", "parsing time \"2024-03-05T09:41:60Z\": second out of range"},
      {"2024-03-05T09:41:07Zjunk",
       "parsing time \"2024-03-05T09:41:07Zjunk\": extra text: \"junk\""},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Outside what the clock holds.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z").has_value());
}

TEST(ParseRFC3339, RoundTripsThroughFormat) {
  for (std::string_view s : {"2024-03-05T09:41:07.123456789Z", "2000-02-29T23:59:59Z",
                             "2262-04-11T23:47:16.854775807Z"}) {
    auto r = ParseRFC3339(s);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_EQ(FormatRFC3339(*r, Precision::nano, Zone::UTC()), s);
  }
}

TEST(FormatLayout, WritesTheReferenceNotationInEnglish) {
  struct Case {
    TimePoint t;
    const char* layout;
    const char* want;
  };
  const Case cases[] = {
      {kMorning, "January 2, 2006 at 3:04 PM", "March 5, 2024 at 9:41 AM"},
      {kMorning, "3:04 PM on January 2, 2006", "9:41 AM on March 5, 2024"},
      {At(2024, 12, 25, 0h, 5min, 0s), "3:04 PM", "12:05 AM"},
      {At(2024, 12, 25, 12h, 0min, 0s), "3:04 PM", "12:00 PM"},
      {At(2024, 12, 25, 23h, 59min, 0s), "03:04 pm", "11:59 pm"},
      {kMorning, "Mon Jan _2 15:04:05 2006", "Tue Mar  5 09:41:07 2024"},
      {kMorning, "2006-01-02 Monday 06 1/2 4m5s", "2024-03-05 Tuesday 24 3/5 41m7s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLayout(c.t, c.layout, Zone::UTC()), c.want);
}

TEST(FormatLayout, UsesTheLocalZoneAndIgnoresTheLocale) {
  ScopedTZ tz("XST-3");
  ::setlocale(LC_TIME, "de_DE.UTF-8");  // not installed on every machine; English either way
  EXPECT_EQ(FormatLayout(At(2024, 1, 31, 22h, 30min, 0s), "January 2, 2006 at 3:04 PM"),
            "February 1, 2024 at 1:30 AM");
  ::setlocale(LC_TIME, "C");
}

}  // namespace
}  // namespace zorv::base
