/*
 * Turns JSON values into text and back, and formats numbers and quoted strings. Plain dumps go
 * through nlohmann's writer, after which WithShortestFloats rewrites the float tokens and
 * HtmlSafe, where asked, escapes three characters. CanonicalJson walks the value itself instead,
 * with its own escaping. Both paths take their float format from FormatNumber, so a float reads
 * the same in either. Parsing bounds the nesting through a callback and turns nlohmann's
 * exceptions into error results. No state is shared between calls.
 */
#include "pkg/base/json.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>

#include "pkg/base/encoding.h"
#include "pkg/base/logger.h"

namespace kivo::base {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";

struct Rune {
  char32_t value;  // meaningful only when valid
  std::size_t size;
  bool valid;
};

// Decodes one UTF-8 sequence at the front of `s` (non-empty); an invalid,
// overlong, surrogate or truncated sequence counts as one invalid byte.
Rune DecodeRune(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  // Bytes 80 to C1 cannot lead a sequence: they are continuations, or could only start an overlong
  // form.
  std::size_t size = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc2 ? 2 : 0;
  if (size == 0 || b0 > 0xf4 || s.size() < size) return {0, 1, false};
  // The shift leaves the lead byte's payload bits: for E2 82 AC, size 3 gives the mask 0F and the
  // value 2, then 0x82, then 0x20AC.
  char32_t value = b0 & (0x7f >> size);
  for (std::size_t i = 1; i < size; ++i) {
    // Only the lead byte is given up, so the next byte is decoded afresh: E2 41 yields one invalid
    // byte and then 'A'.
    if ((byte(i) & 0xc0) != 0x80) return {0, 1, false};
    value = value << 6 | (byte(i) & 0x3f);
  }
  bool overlong = (size == 3 && value < 0x800) || (size == 4 && value < 0x10000);
  if (overlong || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return {0, 1, false};
  return {value, size, true};
}

// Writes the lowest `digits` hex digits, highest first and zero-padded: 0x1f with 4 gives 001f.
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(value >> shift) & 15];
}

void AppendCanonicalString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    if (!r.valid) {
      // Each bad byte gives this escape, while a real U+FFFD in the text is copied raw.
      out += "\\ufffd";
      continue;
    }
    switch (r.value) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (r.value < 0x20 || r.value == '<' || r.value == '>' || r.value == '&' || r.value == 0x2028 ||
            r.value == 0x2029) {
          out += "\\u";
          AppendHex(out, r.value, 4);
        } else {
          out += raw;
        }
    }
  }
  out += '"';
}

// Recurses once per nesting level and adds no spaces or line breaks. The number's stored type does
// not show for whole values: the integer 1 and the float 1.0 both give 1.
void AppendCanonical(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      // The object's map orders keys by their bytes already.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        AppendCanonicalString(out, key);
        out += ':';
        AppendCanonical(out, item);
      }
      out += '}';
      break;
    }
    case Type::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        AppendCanonical(out, value[i]);
      }
      out += ']';
      break;
    }
    case Type::string:
      AppendCanonicalString(out, value.get_ref<const std::string&>());
      break;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Type::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      break;
    case Type::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      break;
    case Type::number_float: {
      double d = value.get<double>();
      out += std::isfinite(d) ? FormatNumber(d) : "null";
      break;
    }
    case Type::binary: {
      const auto& bytes = value.get_binary();
      // Binary becomes a Base64 string, which looks the same as a string value holding that text.
      AppendCanonicalString(out, Base64Encode(std::span<const std::uint8_t>(bytes.data(), bytes.size())));
      break;
    }
    case Type::null:
    case Type::discarded:
      out += "null";
      break;
  }
}

// utf8proc's categories: letters, marks, numbers, punctuation and symbols are
// the contiguous range Lu..So.
bool IsPrint(char32_t r) {
  // Space is a separator and lies outside that range; others such as U+00A0 are left out and get
  // escaped.
  if (r == ' ') return true;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void AppendQuotedRune(std::string& out, char32_t r, std::string_view raw) {
  switch (r) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (IsPrint(r)) {
    out += raw;
  } else if (r < ' ' || r == 0x7f) {
    // Two digits suffice here; U+0085 goes to the four-digit form below, so it stays distinct from
    // the \x85 that Quote writes for an invalid byte.
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

namespace {

bool StartsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }
bool InNumber(char c) { return StartsNumber(c) || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// nlohmann writes floats with Grisu2, which does not always find the shortest
// digits; every float token of its output is written again by FormatNumber.
// Tokens without a fraction or exponent are integers and stay as they are.
std::string WithShortestFloats(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string || !StartsNumber(c)) {
      // The escaped character goes with its backslash, so the quote in \" does not end the string.
      if (in_string && c == '\\') {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '"') in_string = !in_string;
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && InNumber(text[end])) ++end;
    std::string_view token = text.substr(i, end - i);
    double value = 0;
    // Integers must not pass through a double, which would turn 9007199254740993 into
    // 9007199254740992. Floats may change form: 1.0 becomes 1 and -0.0 becomes 0.
    if (token.find_first_of(".eE") != std::string_view::npos &&
        std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc()) {
      out += FormatNumber(value);
    } else {
      out += token;
    }
    i = end;
  }
  return out;
}

}  // namespace

namespace {

template <class Json>
std::string Dump(const Json& value, int indent) {
  // The replace handler puts U+FFFD for invalid UTF-8 where the default would throw. An indent of
  // -1 gives a single line.
  return WithShortestFloats(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string HtmlSafe(std::string_view text) {
  // Outside strings a dump holds none of these characters, so a plain pass is enough.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <class Json>
Result<Json> Parse(std::string_view text) {
  // Discarding raises no error by itself, so the callback records it here. The parser still reads
  // on to the end, and a syntax error further on is reported instead.
  bool too_deep = false;
  // A container opening inside `depth` others is level depth + 1. From the
  // first one too deep on everything is discarded, so the rest builds nothing.
  const auto limit = [&too_deep](int depth, nlohmann::json::parse_event_t event, Json&) {
    const bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) too_deep = true;
    return !too_deep;
  };
  try {
    Json value = Json::parse(text, limit);
    if (too_deep) return Fail(Error(kNestedTooDeep));
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    // e.what() quotes the text around the fault: say only where it is.
    return Fail(Errorf("invalid JSON at byte {}", e.byte));
  } catch (const nlohmann::json::exception&) {
    // Reached by a number too large for a double, such as 1e999, which is no parse_error.
    return Fail(Error("invalid JSON"));
  }
}

}  // namespace

std::string DumpJson(const nlohmann::json& value) { return Dump(value, -1); }
std::string DumpJson(const nlohmann::ordered_json& value) { return Dump(value, -1); }
std::string DumpJsonIndented(const nlohmann::json& value, int indent) { return Dump(value, indent); }
std::string DumpJsonIndented(const nlohmann::ordered_json& value, int indent) { return Dump(value, indent); }
std::string DumpHtmlSafe(const nlohmann::json& value) { return HtmlSafe(DumpJson(value)); }
std::string DumpHtmlSafe(const nlohmann::ordered_json& value) { return HtmlSafe(DumpJson(value)); }
std::string DumpHtmlSafeIndented(const nlohmann::json& value, int indent) { return HtmlSafe(Dump(value, indent)); }
std::string DumpHtmlSafeIndented(const nlohmann::ordered_json& value, int indent) {
  return HtmlSafe(Dump(value, indent));
}

Result<nlohmann::json> ParseJson(std::string_view text) { return Parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) { return Parse<nlohmann::ordered_json>(text); }

namespace {

// JavaScript's Number.prototype.toString for a finite value above zero.
std::string FormatPositive(double value) {
  char buffer[64];
  // Without a precision to_chars gives the fewest digits that read back as the same value.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  // buffer is "d[.ddd]e±XX": split into the digits and the decimal exponent.
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e = text.find('e');
  std::string digits(text.substr(0, 1));
  if (e > 1) digits += text.substr(2, e - 2);
  int exponent = 0;
  // from_chars takes a minus but no plus, so a plus is stepped over. For 1.5e-07 the digits are
  // 15, the exponent -7 and n -6.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // the decimal point sits after n digits
  // 1.5e+03 has k 2 and n 4, so two zeros follow: 1500.
  if (k <= n && n <= 21) return digits + std::string(static_cast<std::size_t>(n - k), '0');
  // 1.25e+01 has n 2, which splits 125 into 12.5.
  if (0 < n && n <= 21)
    return digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
  // 1.5e-04 has n -3: three zeros come after the point, 0.00015. At n -6 the exponent form below
  // takes over, giving 1.5e-7.
  if (-6 < n && n <= 0) return "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  std::string mantissa = k == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
  return mantissa + "e" + (exponent < 0 ? "-" : "+") + std::to_string(std::abs(exponent));
}

}  // namespace

std::string FormatNumber(double value) {
  // These words are not JSON; callers that write JSON must turn such values into null first, as
  // AppendCanonical does.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // Negative zero compares equal too and loses its sign.
  if (value == 0) return "0";
  std::string out(value < 0 ? "-" : "");
  out += FormatPositive(std::abs(value));
  return out;
}

// Goes through the float's shortest decimal text, so 0.1f becomes the double 0.1; a plain widening
// would give 0.10000000149011612. NaN and infinities come back as they are.
double Float32ForJson(float value) {
  if (!std::isfinite(value)) return value;
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  double out = 0;
  std::from_chars(buffer, end, out);
  return out;
}

nlohmann::json FiniteOrNull(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// An unset value and a non-finite double both become null; other alternatives convert as they are.
nlohmann::json ToJson(const AttrValue& value) {
  return std::visit(
      [](const auto& plain) -> nlohmann::json {
        using T = std::decay_t<decltype(plain)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          return FiniteOrNull(plain);
        } else {
          return plain;
        }
      },
      value.value());
}

std::string CanonicalJson(const nlohmann::json& value) {
  std::string out;
  AppendCanonical(out, value);
  return out;
}

// An invalid byte keeps its value as \x and two digits, so unlike in CanonicalJson it is not lost:
// FF gives \xff.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    if (r.valid) {
      AppendQuotedRune(out, r.value, text.substr(0, r.size));
    } else {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
    }
    text.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

}  // namespace kivo::base
