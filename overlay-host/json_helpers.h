// Received JSON: a strict parse with a nesting limit, and member look-ups that
// never throw (a missing member or one of another type gives the default).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kivo::overlay_host {

// Copying and comparing JSON recurse, so a message nested deeper than this is
// refused rather than allowed to exhaust the stack.
inline constexpr int kMaxMessageDepth = 64;

// One strict JSON value (a leading byte-order mark skipped); discarded when
// the text does not parse or nests arrays and objects deeper than the limit.
nlohmann::json ParseMessage(std::string_view text);

// The member's value, or null when `object` is not an object or lacks it.
const nlohmann::json* JsonFind(const nlohmann::json& object, std::string_view key);
std::string StringOr(const nlohmann::json& object, std::string_view key, std::string_view fallback);
// True only for the JSON boolean true.
bool Flag(const nlohmann::json& object, std::string_view key);
// Any JSON number as a double, else the default.
double NumberOr(const nlohmann::json& object, std::string_view key, double fallback);

// Compact, UTF-8 kept, invalid UTF-8 replaced by U+FFFD; keys in sorted order.
std::string DumpCompact(const nlohmann::json& value);

}  // namespace kivo::overlay_host
