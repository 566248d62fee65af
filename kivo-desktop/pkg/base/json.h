// JSON text helpers on nlohmann::json: compact and HTML-safe dumps, JavaScript
// number text, a canonical form for hashing and comparing, and Go-style quoting.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace kivo::base {

class AttrValue;

// Compact dump; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
// Floating-point numbers are written as FormatNumber writes them, the
// shortest text that reads back as the same double (nlohmann's own dump
// sometimes gives 17 digits where fewer would do). The ordered form keeps
// its keys in insertion order.
std::string DumpJson(const nlohmann::json& value);
std::string DumpJson(const nlohmann::ordered_json& value);

// DumpJson with each level indented by `indent` spaces, for files people read.
std::string DumpJsonIndented(const nlohmann::json& value, int indent);
std::string DumpJsonIndented(const nlohmann::ordered_json& value, int indent);

// Arrays and objects nested deeper than this are refused: copying, dumping
// and comparing values recurse once per level.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr Sentinel kNestedTooDeep{"JSON nested deeper than 64 levels"};

// The one way text becomes JSON; never throws. The error names the byte
// offset and what was wrong, never the text itself (it may hold a secret).
// Text nested past kMaxJsonDepth fails with kNestedTooDeep.
Result<nlohmann::json> ParseJson(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

// DumpJson with '<', '>' and '&' written as \u003c, \u003e and \u0026, so the
// text can sit inside an HTML <script> element.
std::string DumpHtmlSafe(const nlohmann::json& value);
std::string DumpHtmlSafe(const nlohmann::ordered_json& value);
// DumpHtmlSafe with each level indented by `indent` spaces.
std::string DumpHtmlSafeIndented(const nlohmann::json& value, int indent);
std::string DumpHtmlSafeIndented(const nlohmann::ordered_json& value, int indent);

// The shortest text that reads back as `value`, as JavaScript's String(x)
// writes it: "1", "0.1", "1e+21", "1e-7"; -0 gives "0"; "NaN", "Infinity".
std::string FormatNumber(double value);

// The double whose shortest text is the float's shortest text, so 0.1f dumps
// (through DumpJson) as 0.1 rather than 0.10000000149011612. NaN and infinities come back unchanged;
// pair with FiniteOrNull where the output must be valid JSON.
double Float32ForJson(float value);

// The number, or null when it is NaN or infinite (JSON has no such numbers).
nlohmann::json FiniteOrNull(double value);

// A log attribute's value as JSON (non-finite numbers as null).
nlohmann::json ToJson(const AttrValue& value);

// One stable text per value: keys sorted by bytes, no spaces, numbers as
// FormatNumber writes them (non-finite as null), strings escaped as in
// DumpHtmlSafe plus control characters as \u00xx, U+2028/U+2029 escaped and
// each byte of invalid UTF-8 as \ufffd.
std::string CanonicalJson(const nlohmann::json& value);

// A double-quoted literal in Go's strconv.Quote form: printable runes raw,
// \a \b \f \n \r \t \v \\ \", other runes as \uXXXX or \UXXXXXXXX and bytes
// that are not valid UTF-8 as \xNN.
std::string Quote(std::string_view text);

}  // namespace kivo::base
