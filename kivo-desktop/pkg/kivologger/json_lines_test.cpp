#include "pkg/kivologger/json_lines.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kivo::kivologger {
namespace {

base::WallTime Millis(std::int64_t ms) { return base::WallTime(std::chrono::milliseconds(ms)); }

TEST(Rfc3339MillisTest, LocalTimeWithOffset) {
  struct Case {
    const char* tz;
    std::int64_t ms;
    const char* text;
  };
  const Case kCases[] = {
      {"UTC", 1797325501123, "2026-12-15T09:05:01.123Z"},
      {"UTC", 0, "1970-01-01T00:00:00.000Z"},
      {"UTC", -1, "1969-12-31T23:59:59.999Z"},
      {"Asia/Kolkata", 1797325501005, "2026-12-15T14:35:01.005+05:30"},
      {"America/St_Johns", 1797325501999, "2026-12-15T05:35:01.999-03:30"},
  };
  for (const Case& c : kCases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(Rfc3339Millis(Millis(c.ms)), c.text) << c.tz;
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace kivo::kivologger
