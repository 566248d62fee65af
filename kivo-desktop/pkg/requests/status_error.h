// StatusError: a web service answered outside 200-299. Callers find it in an
// error chain with As<StatusError> and read the status and the wait the
// server asked for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace kivo::requests {

struct StatusError {
  std::string URL;  // the request's full URL, query included
  int Code = 0;
  std::chrono::nanoseconds RetryAfter{0};  // never negative, at most kMaxRetryAfter; 0 when nothing usable was asked

  // "Request to <url> returned status code <code>"
  std::string Message() const;
};

// An Error with that message carrying the StatusError as its detail.
Error MakeStatusError(std::string url, int code, std::chrono::nanoseconds retry_after = {});

// The longest wait a server can ask for; a longer one is cut to it.
inline constexpr std::chrono::nanoseconds kMaxRetryAfter = std::chrono::hours(24);

// The wait a Retry-After value asks for at `now`: a positive number of seconds
// (a 64-bit integer) or an HTTP date in the future, at most kMaxRetryAfter;
// anything else (absent, empty, zero, negative, past, unreadable) gives 0.
std::chrono::nanoseconds ParseRetryAfter(std::optional<std::string_view> value, base::WallTime now);

// An HTTP date in one of the three forms HTTP/1.1 accepts, tried in order:
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94
// 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

}  // namespace kivo::requests
