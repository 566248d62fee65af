/*
 * Pins down which wait a Retry-After value yields, how the three HTTP date forms are read, and
 * what a status error keeps once it is wrapped. The wait cases share one fixed `now`, so results
 * from dates are exact and do not depend on the machine's clock.
 */
#include "pkg/requests/status_error.h"

#include <gtest/gtest.h>

namespace kivo::requests {
namespace {

using namespace std::chrono_literals;

// 2026-12-15 08:00:00 UTC.
const base::WallTime kNow = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + 8h;

// Dates are measured from kNow, 08:00:00: 08:01:30 gives 90 s, while 08:00:00 itself already gives
// 0. The case 9300000000 fits 64 bits as seconds but not as nanoseconds (9.3e18 against a limit of
// about 9.22e18), so the cut to one day has to come before the conversion.
TEST(RetryAfterTest, SecondsAndDates) {
  struct Case {
    std::optional<std::string_view> value;
    std::chrono::nanoseconds want;
  };
  for (const Case& c : {
           Case{std::nullopt, 0s},
           Case{"", 0s},
           Case{"120", 120s},
           Case{"  120\t", 120s},
           Case{"+5", 5s},
           Case{"0", 0s},
           Case{"-3", 0s},
           Case{"soon", 0s},
           Case{"1.5", 0s},
           // Longer waits are cut to one day; digits beyond 64 bits are no number.
           Case{"86400", 24h},
           Case{"86401", 24h},
           Case{"9300000000", 24h},
           Case{"9223372036854775807", 24h},
           Case{"9223372036854775808", 0s},
           Case{"99999999999999999999", 0s},
           Case{"-99999999999999999999", 0s},
           Case{"Tue, 15 Dec 2026 08:01:30 GMT", 90s},
           Case{"Tuesday, 15-Dec-26 08:01:30 GMT", 90s},
           Case{"Tue Dec 15 08:01:30 2026", 90s},
           Case{"Thu, 17 Dec 2026 08:00:00 GMT", 24h},
           Case{"Fri, 31 Dec 9999 23:59:59 GMT", 24h},
           Case{"Tue Dec  1 08:00:00 2026", 0s},
           Case{"Tue, 15 Dec 2026 07:59:59 GMT", 0s},
           Case{"Tue, 15 Dec 2026 08:00:00 GMT", 0s},
           Case{"Tue, 15 Dec 2026 08:01:30 UTC", 0s},
           Case{"Tue, 31 Feb 2027 08:00:00 GMT", 0s},
           Case{"Tue, 15 Dec 2026 24:00:00 GMT", 0s},
       }) {
    EXPECT_EQ(ParseRetryAfter(c.value, kNow), c.want) << c.value.value_or("(absent)");
  }
}

TEST(HttpDateTest, TheThreeFormsAgree) {
  auto want = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s;
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), want);
  // A two-digit year needs a century: 94 above is 1994, but 68 is 2068. 6 November 2068 is a
  // Tuesday, so this also shows that the weekday name is not checked against the date.
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-68 08:49:37 GMT"),
            std::chrono::sys_days(std::chrono::year(2068) / 11 / 6) + 8h + 49min + 37s);
  // The fixed form needs a two-digit day and must use up the whole text.
  EXPECT_FALSE(ParseHttpDate("Sun, 6 Nov 1994 08:49:37 GMT").has_value());
  EXPECT_FALSE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT extra").has_value());
}

// Each Wrap puts its text in front, so the outermost context comes first in the message.
TEST(StatusErrorTest, FoundThroughWrappingWithItsFields) {
  Error err = Wrap(Wrap(MakeStatusError("https://m.test/member/x?a=1", 503, 7s), "uploading"), "sync");
  const StatusError* s = As<StatusError>(err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->URL, "https://m.test/member/x?a=1");
  EXPECT_EQ(s->Code, 503);
  EXPECT_EQ(s->RetryAfter, 7s);
  EXPECT_EQ(err.message(), "sync: uploading: Request to https://m.test/member/x?a=1 returned status code 503");
}

}  // namespace
}  // namespace kivo::requests
