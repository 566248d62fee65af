// What can still be read of JSON text that does not parse whole, for files
// the user's choices live in (a file cut short by a power cut, a byte gone
// wrong).
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::base {

// Every value completed before the fault, in the arrays and objects open
// there, which are closed at that point. A number the text ends in is left
// out, as it may have lost digits; nesting past kMaxJsonDepth (json.h) ends
// the reading. An object, or nothing when the text does not begin with one.
std::optional<nlohmann::json> SalvageJsonObject(std::string_view text);
std::optional<nlohmann::ordered_json> SalvageOrderedJsonObject(std::string_view text);

}  // namespace kivo::base
