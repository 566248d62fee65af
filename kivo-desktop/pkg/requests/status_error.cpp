/*
 * Builds the error for a refused status and works out how long the server asks the client to wait.
 * ParseRetryAfter reads the value as a count of seconds first and otherwise as an HTTP date in one
 * of three layouts. Each layout reads the whole text with a Cursor of its own into Fields, and
 * ToTime checks the ranges. Absent, unreadable or past values give a wait of zero, and long ones
 * are cut to kMaxRetryAfter.
 */
#include "pkg/requests/status_error.h"

#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/core.h>

namespace kivo::requests {
namespace {

// Weekday names are only matched; whether the day fits the date is not checked.
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
// The position in this list is the month counted from 0, and ToTime adds the 1.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The cap in whole seconds: huge counts and far dates are compared in
// seconds, where they cannot overflow.
constexpr std::chrono::seconds kMaxRetrySeconds = std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a date left to right; any mismatch makes it fail.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  // A mismatch consumes nothing, which lets OneOf try one name after another at the same place.
  bool Literal(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  template <std::size_t N>
  std::optional<int> OneOf(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }

  // Exactly `digits` digits, or 1-2 when `digits` is 0.
  std::optional<int> Number(int digits) {
    int taken = 0;
    int value = 0;
    // Reading stops at the limit: Number(2) on "123" gives 12 and leaves the 3 for the next step
    // to refuse. With four digits at most, the value cannot overflow.
    int most = digits == 0 ? 2 : digits;
    while (taken < most && !rest_.empty() && rest_.front() >= '0' && rest_.front() <= '9') {
      value = value * 10 + (rest_.front() - '0');
      rest_.remove_prefix(1);
      ++taken;
    }
    if (taken == 0 || (digits != 0 && taken != digits)) return std::nullopt;
    return value;
  }

  // A zone name of three to five capital letters.
  bool Zone() {
    std::size_t n = 0;
    while (n < rest_.size() && rest_[n] >= 'A' && rest_[n] <= 'Z') ++n;
    if (n < 3 || n > 5) return false;
    rest_.remove_prefix(n);
    return true;
  }

  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

struct Fields {
  std::optional<int> year, month, day, hour, minute, second;
};

// Takes two digits for each part and leaves the ranges to ToTime, so 99:99:99 passes here and
// fails there.
bool Time(Cursor& c, Fields& f) {
  f.hour = c.Number(2);
  if (!f.hour || !c.Literal(":")) return false;
  f.minute = c.Number(2);
  if (!f.minute || !c.Literal(":")) return false;
  f.second = c.Number(2);
  return f.second.has_value();
}

std::optional<std::chrono::sys_seconds> ToTime(const Fields& f) {
  if (!f.year || !f.month || !f.day || !f.hour || !f.minute || !f.second) return std::nullopt;
  // Without this check the sum below would roll hour 24 over into the next day. A leap second
  // written as 60 is refused.
  if (*f.hour > 23 || *f.minute > 59 || *f.second > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*f.year), std::chrono::month(static_cast<unsigned>(*f.month + 1)),
                                   std::chrono::day(static_cast<unsigned>(*f.day))};
  // Refuses days that the month does not have, such as 30 Feb.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*f.hour) + std::chrono::minutes(*f.minute) +
         std::chrono::seconds(*f.second);
}

std::optional<std::chrono::sys_seconds> ImfFixdate(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!c.OneOf(kShortDays) || !c.Literal(", ")) return std::nullopt;
  f.day = c.Number(2);
  if (!f.day || !c.Literal(" ")) return std::nullopt;
  f.month = c.OneOf(kMonths);
  if (!f.month || !c.Literal(" ")) return std::nullopt;
  f.year = c.Number(4);
  if (!f.year || !c.Literal(" ") || !Time(c, f) || !c.Literal(" GMT") || !c.AtEnd()) return std::nullopt;
  return ToTime(f);
}

std::optional<std::chrono::sys_seconds> Rfc850(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!c.OneOf(kLongDays) || !c.Literal(", ")) return std::nullopt;
  f.day = c.Number(2);
  if (!f.day || !c.Literal("-")) return std::nullopt;
  f.month = c.OneOf(kMonths);
  if (!f.month || !c.Literal("-")) return std::nullopt;
  auto yy = c.Number(2);
  if (!yy || !c.Literal(" ") || !Time(c, f) || !c.Literal(" ") || !c.Zone() || !c.AtEnd()) return std::nullopt;
  // Two-digit years 69-99 are 19xx, 00-68 are 20xx.
  f.year = *yy >= 69 ? 1900 + *yy : 2000 + *yy;
  return ToTime(f);
}

std::optional<std::chrono::sys_seconds> Asctime(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!c.OneOf(kShortDays) || !c.Literal(" ")) return std::nullopt;
  f.month = c.OneOf(kMonths);
  if (!f.month || !c.Literal(" ")) return std::nullopt;
  // A day below 10 is padded with a second space, as in "Nov  6". The result is ignored because
  // two-digit days have none.
  c.Literal(" ");
  f.day = c.Number(0);
  if (!f.day || !c.Literal(" ") || !Time(c, f) || !c.Literal(" ")) return std::nullopt;
  f.year = c.Number(4);
  if (!f.year || !c.AtEnd()) return std::nullopt;
  return ToTime(f);
}

}  // namespace

std::string StatusError::Message() const { return fmt::format("Request to {} returned status code {}", URL, Code); }

Error MakeStatusError(std::string url, int code, std::chrono::nanoseconds retry_after) {
  // A negative wait is raised to zero.
  StatusError detail{std::move(url), code, std::max(retry_after, std::chrono::nanoseconds(0))};
  // The message has to be made before `detail` is moved from in the next statement.
  std::string message = detail.Message();
  return Error::WithDetail(std::move(message), std::move(detail));
}

std::chrono::nanoseconds ParseRetryAfter(std::optional<std::string_view> value, base::WallTime now) {
  if (!value) return {};
  std::string_view text = Trim(*value);
  if (text.empty()) return {};
  std::string_view number = text;
  // from_chars accepts no plus sign, so "+120" is read as 120. The plus stays on "+-5", which then
  // fails as a number and is not taken for -5.
  if (number.size() > 1 && number.front() == '+' && number[1] != '-') number.remove_prefix(1);
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
  // The number must fill the whole text: "120s" stops at the s and is tried as a date instead,
  // which gives zero.
  if (end == number.data() + number.size() && ec == std::errc()) {
    if (seconds <= 0) return {};
    // The cap is applied in seconds, before the conversion to nanoseconds, where a huge count
    // would overflow.
    return std::chrono::seconds(std::min(seconds, kMaxRetrySeconds.count()));
  }
  // Digits that do not fit 64 bits are not a number of seconds either.
  std::optional<std::chrono::sys_seconds> date = ParseHttpDate(text);
  if (!date) return {};
  auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  if (*date - now_seconds > kMaxRetrySeconds) return kMaxRetryAfter;
  // The fraction of the current second is taken off again: with now at 10.4 s and a date at 15 s,
  // the wait is 5 - 0.4 = 4.6 s.
  auto wait = std::chrono::nanoseconds(*date - now_seconds) - (now - now_seconds);
  return std::max(wait, std::chrono::nanoseconds(0));
}

// The layouts are tried in turn from the start of the text, and text that fits none of them gives
// no time.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text) {
  if (auto t = ImfFixdate(text)) return t;
  if (auto t = Rfc850(text)) return t;
  return Asctime(text);
}

}  // namespace kivo::requests
