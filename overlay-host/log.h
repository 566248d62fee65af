// The host's one process-wide log: every line goes to the log file, when one
// is open, and to the debugger output.
//
// Lines read "YYYY-MM-DD hh:mm:ss.mmm LEVEL [thread] message"; the message
// begins with the writing component's prefix ("main:", "Control:", ...).
// Any thread may log; each line is written as one unit. The file is kept
// below kMaxLogFileBytes: the line that would take it past that moves it to
// "<path>.1" (replacing the one there) and starts it anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kivo::overlay_host {

enum LogLevel : int { kInfo = 0, kWarn = 1, kError = 2 };

inline constexpr std::size_t kMaxMessageBytes = 2047;
inline constexpr std::uint64_t kMaxLogFileBytes = 8 * 1024 * 1024;

// Formats and writes one line; a message longer than kMaxMessageBytes is cut
// there, or before a UTF-8 character that would cross the cut.
// Values of "token=" in the message are written as "token=***" so the
// per-run data token never reaches the file. Never fails toward the caller.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Closes the open log file, then opens `path` for appending unless it is
// empty, readable by the user alone. The file is held with an exclusive lock,
// so another writer cannot use it; a file that cannot be opened or locked
// leaves no log file, silently. `maxBytes` is the file's bound.
void SetLogFile(const std::u16string& path, std::uint64_t maxBytes = kMaxLogFileBytes);

// The debugger output: receives every line, ending in a bare line feed. There
// is none unless one is installed (standard error is not one: it points at
// the null device while the host runs).
using DebugOutput = std::function<void(std::string_view line)>;
void SetDebugOutput(DebugOutput output);

// The text with every "token=" value (up to '&', a blank, a quote or the end)
// replaced by "***".
std::string RedactTokens(std::string_view text);

}  // namespace kivo::overlay_host
