// Text and number conversions at the host's edges: UTF-8 inside, UTF-16 for
// paths and window texts; numbers from outside saturate into 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::overlay_host {

// Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Outside text as a log line shows it: control characters as \u00XX, a
// backslash doubled, bytes that are not UTF-8 as \xXX; at most `maxBytes`
// long (by default what a log message holds), cut between characters and
// escapes, never inside one.
std::string LogText(std::string_view text, std::size_t maxBytes = 2047);

// The length of `text`'s longest prefix of at most `maxBytes` that does not
// end inside a UTF-8 sequence.
std::size_t Utf8Prefix(std::string_view text, std::size_t maxBytes);

// Truncates toward zero and saturates to the 32-bit range (NaN gives 0):
// a plain cast of an out-of-range double is undefined behaviour.
std::int32_t TruncateToInt32(double value);

// Rounds half away from zero and saturates to the 32-bit range.
std::int32_t RoundToInt32(float value);
std::int32_t SaturateToInt32(std::int64_t value);

}  // namespace kivo::overlay_host
