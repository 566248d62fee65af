/*
 * Turns the raw session text into YAML that yaml-cpp accepts, and that YAML into a SessionInfo
 * record or generic JSON. The two halves are separate calls: CleanSessionInfo returns text, and
 * the caller hands it to one of the three decoding functions. Cleaning settles the encoding first,
 * drops unprintable characters, then quotes risky values by regular expression. Decoding goes
 * through Parse, which also bounds how far aliases may expand, and then through Decode overloads
 * chosen by the type of the target field. Those overloads recurse through records and lists, and
 * Resolve gives scalars their type.
 */
#include "pkg/irsdk/session_info.h"

#include <yaml-cpp/yaml.h>

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "pkg/base/encoding.h"
#include "pkg/irsdk/session_fields.h"

namespace kivo::irsdk {

// ---- cleaning ----

namespace {

// Compared as an exact prefix, so a text with other spacing or an earlier first key counts as
// undeclared and is read as Windows-1252.
constexpr std::string_view kUtf8Declaration = "---\nWeekendInfo:\n Encoding: UTF8";

// Indexed by byte minus 0x80. It stops at 0x9F because from 0xA0 up a Windows-1252 byte equals its
// code point.
constexpr char32_t kCP1252High[32] = {0x20AC, 0x0020, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0020, 0x017D, 0x0020,
                                      0x0020, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0020, 0x017E, 0x0178};

// Splits the code point into six-bit groups behind a length-marking lead byte. For 0xE9, the top
// bits give 0xC0 | 3 = 0xC3 and the low six give 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point at `i` of valid UTF-8, moving `i` past it.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone and the continuation bytes are read without a bounds
  // check. That holds because CleanSessionInfo passes in text that either met ValidUtf8 or was
  // built by DecodeCP1252.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Tab, line feed, carriage return and 0x85 are the control characters that pass; DEL and the
// remaining C0 and C1 controls do not.
bool YamlPrintable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Unprintable characters are dropped without a replacement, so a bell between a and b leaves "ab".
// Kept ones are copied as their original bytes, with no re-encoding.
std::string KeepPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = NextCodePoint(s, i);
    if (YamlPrintable(cp)) out.append(s.substr(start, i - start));
  }
  return out;
}

struct QuoteRules {
  // The greedy group runs to the last quote on the line, so in UserName: "Ann "Speedy" Lee" the
  // inner quotes land in group 2 and get escaped.
  RE2 quotedLine{R"re((?m)^(\s*\w+: )"(.*)"$)re"};
  RE2 utf8Names{R"re(((?:DriverSetupName): )(.+))re"};
  // The dot does not match a newline, so a match ends with its line, and a key with nothing after
  // the space is left alone and later reads as null.
  RE2 cp1252Names{R"re(((?:DriverSetupName|UserName|TeamName|AbbrevName|Initials): )(.+))re"};
  // A plain YAML scalar may not begin with a comma, so CarNumber: ,7 has to become CarNumber:
  // ",7".
  RE2 leadingComma{R"re((\w+: )(,.*))re"};
};

// Compiled once for the process.
const QuoteRules& Rules() {
  static const QuoteRules rules;
  return rules;
}

// Backslash and double quote are the two characters that would change meaning inside a
// double-quoted scalar. The key arrives with its colon and space, so the opening quote follows
// directly.
std::string QuoteValue(std::string_view key, std::string_view value) {
  std::string out(key);
  out += '"';
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Every match becomes group 1 and group 2 quoted; text between matches stays.
std::string QuoteAll(const RE2& re, std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  re2::StringPiece groups[3];
  std::size_t pos = 0;
  // The whole text is passed with a start offset, not a substring, so that ^ is still judged
  // against the byte before pos.
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    // The groups point into text itself, which is why pointer subtraction yields the offset.
    auto matchStart = static_cast<std::size_t>(groups[0].data() - text.data());
    auto matchEnd = matchStart + groups[0].size();
    out.append(text.substr(pos, matchStart - pos));
    out += QuoteValue(std::string_view(groups[1].data(), groups[1].size()),
                      std::string_view(groups[2].data(), groups[2].size()));
    // An empty match would leave pos where it is and loop forever, so one byte is copied and
    // stepped over.
    if (matchEnd == matchStart) {
      if (matchEnd < text.size()) out += text[matchEnd];
      ++matchEnd;
    }
    pos = matchEnd;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace

// Takes any bytes and yields valid UTF-8, which NextCodePoint relies on. An input byte grows to
// three bytes at most.
std::string DecodeCP1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else if (b < 0xA0) {
      AppendUtf8(out, kCP1252High[b - 0x80]);
    } else {
      AppendUtf8(out, b);
    }
  }
  return out;
}

std::string CleanSessionInfo(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  // Kept apart from the choice of decoder: a text that declares UTF-8 but holds a stray byte is
  // decoded as Windows-1252, yet its names are already quoted and still need the UTF-8 quoting
  // rules.
  const bool declaresUtf8 = raw.starts_with(kUtf8Declaration);
  std::string text = declaresUtf8 && base::ValidUtf8(raw) ? std::string(raw) : DecodeCP1252(raw);
  // Filtering precedes quoting because a control character after a closing quote would keep
  // quotedLine from matching at the line end.
  text = KeepPrintable(text);
  const QuoteRules& rules = Rules();
  if (declaresUtf8) {
    // This must run before utf8Names. In the other order the quotes just put around
    // DriverSetupName would match here, and its escapes would be escaped again.
    text = QuoteAll(rules.quotedLine, text);
    text = QuoteAll(rules.utf8Names, text);
  } else {
    text = QuoteAll(rules.cp1252Names, text);
  }
  return QuoteAll(rules.leadingComma, text);
}

std::string CleanSessionInfo(std::span<const std::uint8_t> raw) {
  return CleanSessionInfo(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// ---- decoding ----

namespace {

enum class Kind { kNull, kBool, kInt, kFloat, kStr };

// Read kind first: b, i and f have meaning just for their own kind. With bigInt set, kind is
// kFloat and the value is in f.
struct Resolved {
  Kind kind = Kind::kStr;
  bool b = false;
  std::int64_t i = 0;
  bool bigInt = false;  // an integer outside int64: kept as a float
  double f = 0;
};

const RE2& IntRe() {
  static const RE2 re(R"re([-+]?[0-9]+)re");
  return re;
}
// Also matches plain digits, so the integer pattern has to be tried first. Callers use FullMatch,
// which leaves "5.79 km" as text.
const RE2& FloatRe() {
  static const RE2 re(R"re([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)re");
  return re;
}

// std::from_chars ignores the locale but rejects a leading plus, hence the strip.
double ParseDouble(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Types an unquoted scalar by its spelling, and whatever fits no form stays text: yes and on are
// strings here, while 007 is the integer 7.
Resolved ResolveByContent(const std::string& s) {
  Resolved r;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    r.kind = Kind::kNull;
  } else if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    r.kind = Kind::kBool;
    r.b = s[0] == 't' || s[0] == 'T';
  } else if (RE2::FullMatch(s, IntRe())) {
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r.i);
    r.kind = Kind::kInt;
    // Beyond int64, as with 9223372036854775808, the number goes on as a double, and bigInt makes
    // the integer overload of Decode refuse it.
    if (ec != std::errc{}) {
      r.kind = Kind::kFloat, r.bigInt = true, r.f = ParseDouble(s);
    }
  } else if ((s.starts_with("0o") || s.starts_with("0x")) && s.size() > 2) {
    int base = s[1] == 'o' ? 8 : 16;
    auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), r.i, base);
    // The whole rest must parse: 0x1F gives 31, while 0x1G stops early and stays text.
    if (ec == std::errc{} && p == s.data() + s.size()) r.kind = Kind::kInt;
  } else if (RE2::FullMatch(s, FloatRe())) {
    r.kind = Kind::kFloat, r.f = ParseDouble(s);
  } else {
    // The empty string was taken as null above, so front() has a character to read. A sign is
    // accepted before .inf, but .nan is compared with its sign still on.
    std::string_view v = s;
    bool neg = v.front() == '-';
    if (neg || v.front() == '+') v.remove_prefix(1);
    if (v == ".inf" || v == ".Inf" || v == ".INF") {
      r.kind = Kind::kFloat, r.f = neg ? -INFINITY : INFINITY;
    } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
      r.kind = Kind::kFloat, r.f = NAN;
    }
  }
  return r;
}

// The YAML 1.2 core schema: quoted scalars and timestamps are text.
Resolved Resolve(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so "12" in quotes falls through to the
  // string result at the end.
  if (tag == "?") return ResolveByContent(n.Scalar());
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (std::string_view(tag).starts_with(kCore)) {
    std::string_view t = std::string_view(tag).substr(kCore.size());
    if (t == "int" || t == "float" || t == "bool" || t == "null") {
      Resolved r = ResolveByContent(n.Scalar());
      // An explicit !!float on 3 yields 3.0. Otherwise the tag does not force a type: !!int abc
      // still resolves to a string.
      if (t == "float" && r.kind == Kind::kInt) r.kind = Kind::kFloat, r.f = static_cast<double>(r.i);
      return r;
    }
  }
  return Resolved{};
}

std::string_view TagName(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  switch (Resolve(n).kind) {
    case Kind::kNull:
      return "!!null";
    case Kind::kBool:
      return "!!bool";
    case Kind::kInt:
      return "!!int";
    case Kind::kFloat:
      return "!!float";
    case Kind::kStr:
      return "!!str";
  }
  return "!!str";
}

Error Mismatch(const YAML::Node& n, std::string_view into) {
  std::string shown = n.IsScalar() ? n.Scalar() : std::string();
  return Errorf("yaml: line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1, TagName(n),
                shown.empty() ? "" : " `" + shown + "`", into);
}

// Null has two effects in the overloads below: strings, numbers, bools and records keep what out
// already holds, while optionals and lists are emptied.
bool IsNullNode(const YAML::Node& n) { return n.IsNull() || (n.IsScalar() && Resolve(n).kind == Kind::kNull); }

// Recurses without a limit of its own and copies aliased nodes at each use, so the tree must have
// passed CheckExpandedSize first.
Any ToAny(const YAML::Node& n) {
  if (n.IsMap()) {
    Any obj = Any::object();
    for (const auto& kv : n) {
      // JSON keys are strings, so a map or list used as a key is written out as YAML text. A
      // repeated key overwrites the earlier value.
      std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
      obj[key] = ToAny(kv.second);
    }
    return obj;
  }
  if (n.IsSequence()) {
    Any arr = Any::array();
    for (const auto& item : n) arr.push_back(ToAny(item));
    return arr;
  }
  if (!n.IsScalar()) return nullptr;
  Resolved r = Resolve(n);
  switch (r.kind) {
    case Kind::kNull:
      return nullptr;
    case Kind::kBool:
      return r.b;
    case Kind::kInt:
      return r.i;
    case Kind::kFloat:
      return r.f;
    case Kind::kStr:
      return n.Scalar();
  }
  return n.Scalar();
}

Result<void> Decode(const YAML::Node& n, std::string& out) {
  if (IsNullNode(n)) return {};
  if (!n.IsScalar()) return Fail(Mismatch(n, "string"));
  // Takes the scalar's own text whatever its type, so 1.10 stays "1.10" and a date is not
  // reinterpreted.
  out = n.Scalar();
  return {};
}

Result<void> Decode(const YAML::Node& n, std::int64_t& out) {
  if (IsNullNode(n)) return {};
  if (!n.IsScalar()) return Fail(Mismatch(n, "int64"));
  Resolved r = Resolve(n);
  if (r.kind == Kind::kInt) {
    out = r.i;
    return {};
  }
  // Whole part of a fraction, as long as it fits.
  if (r.kind == Kind::kFloat && !r.bigInt && std::isfinite(r.f) && std::fabs(r.f) < 9.2e18) {
    out = static_cast<std::int64_t>(std::trunc(r.f));
    return {};
  }
  return Fail(Mismatch(n, "int64"));
}

Result<void> Decode(const YAML::Node& n, double& out) {
  if (IsNullNode(n)) return {};
  if (!n.IsScalar()) return Fail(Mismatch(n, "float64"));
  Resolved r = Resolve(n);
  if (r.kind == Kind::kInt) {
    out = static_cast<double>(r.i);
  } else if (r.kind == Kind::kFloat) {
    out = r.f;
  } else {
    return Fail(Mismatch(n, "float64"));
  }
  return {};
}

Result<void> Decode(const YAML::Node& n, bool& out) {
  if (IsNullNode(n)) return {};
  Resolved r = n.IsScalar() ? Resolve(n) : Resolved{};
  // Numbers are not taken as truth values, so IsScenic: 1 is an error.
  if (!n.IsScalar() || r.kind != Kind::kBool) return Fail(Mismatch(n, "bool"));
  out = r.b;
  return {};
}

Result<void> Decode(const YAML::Node& n, Any& out) {
  // Unlike the typed overloads, null is stored here, so an empty CarSetup key replaces the default
  // empty object with null.
  out = ToAny(n);
  return {};
}

template <class T>
Result<void> Decode(const YAML::Node& n, std::optional<T>& out) {
  if (IsNullNode(n)) {
    out.reset();
    return {};
  }
  // Decoding into a fresh value leaves out as it was when the scalar does not fit.
  T value{};
  auto ok = Decode(n, value);
  if (!ok) return ok;
  out = value;
  return {};
}

// Declared ahead because records hold lists and lists hold records, so the record overload must
// already see this one.
template <class T>
Result<void> Decode(const YAML::Node& n, std::vector<T>& out);

template <class R>
requires base::HasFields<R> Result<void> Decode(const YAML::Node& n, R& out) {
  if (IsNullNode(n)) return {};
  if (!n.IsMap()) return Fail(Mismatch(n, "a record"));
  // Later duplicates win, as they would when decoded one by one.
  std::unordered_map<std::string_view, YAML::Node> byKey;
  byKey.reserve(n.size());
  // The string_view keys point at scalars owned by the parsed tree, which outlives the map. Keys
  // that match no field are ignored, and fields without a key keep their value.
  for (const auto& kv : n) {
    if (kv.first.IsScalar()) byKey.insert_or_assign(kv.first.Scalar(), kv.second);
  }
  Result<void> result;
  VisitFields(out, [&](std::string_view key, auto& field) {
    // After the first error the remaining fields are skipped, so that error is the one returned.
    // Fields set before it keep their new values.
    if (!result) return;
    if (auto it = byKey.find(key); it != byKey.end()) result = Decode(it->second, field);
  });
  return result;
}

template <class T>
Result<void> Decode(const YAML::Node& n, std::vector<T>& out) {
  if (IsNullNode(n)) {
    out.clear();
    return {};
  }
  if (!n.IsSequence()) return Fail(Mismatch(n, "a list"));
  // Filled on the side and moved in at the end, so a bad item leaves out unchanged. A null item
  // still takes up its slot as a default element.
  std::vector<T> items(n.size());
  std::size_t i = 0;
  for (const auto& item : n) {
    auto ok = Decode(item, items[i++]);
    if (!ok) return ok;
  }
  out = std::move(items);
  return {};
}

// Aliases share their anchor's nodes, but decoding copies them at every use,
// so a few kilobytes of nested aliases would expand into billions of values.
// Without aliases a document has at most about two nodes per byte and is no
// deeper than the parser allows (about 500 levels); twice either is refused.
constexpr std::size_t kMaxDepth = 1000;

// The constant gives very short texts some room: 27 bytes allow 4 * 27 + 64 = 172 nodes.
std::size_t MaxNodes(std::string_view yaml) { return 4 * yaml.size() + 64; }

// Walks the tree as decoding will, stopping as soon as it passes a limit.
Result<void> CheckExpandedSize(const YAML::Node& root, std::size_t maxNodes) {
  // An explicit stack, so a deeply nested tree does not use up the call stack while it is being
  // measured.
  std::vector<std::pair<YAML::Node, std::size_t>> pending{{root, 1}};
  std::size_t nodes = 0;
  while (!pending.empty()) {
    auto [n, depth] = std::move(pending.back());
    pending.pop_back();
    // Counting visits and not distinct nodes is what charges an alias for each use, and what ends
    // the walk on a list that contains itself.
    if (++nodes > maxNodes) {
      return Fail(Errorf("yaml: aliases expand the document beyond {} nodes", maxNodes));
    }
    if (depth > kMaxDepth) {
      return Fail(Errorf("yaml: aliases nest the document deeper than {} levels", kMaxDepth));
    }
    if (n.IsMap()) {
      for (const auto& kv : n) {
        pending.emplace_back(kv.first, depth + 1);
        pending.emplace_back(kv.second, depth + 1);
      }
    } else if (n.IsSequence()) {
      for (const auto& item : n) pending.emplace_back(item, depth + 1);
    }
  }
  return {};
}

Result<YAML::Node> Parse(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // Has to come before any decoding, since ToAny and Decode would follow the same aliases
    // recursively.
    if (auto ok = CheckExpandedSize(root, MaxNodes(yaml)); !ok) return Fail(std::move(ok.error()));
    return root;
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
}

}  // namespace

// Merges into target: keys absent from the text leave their fields alone. After an error target
// may be partly updated, because decoding writes straight into it.
Result<void> UnmarshalSessionYAMLInto(std::string_view yaml, SessionInfo& target) {
  auto root = Parse(yaml);
  if (!root) return Fail(std::move(root.error()));
  if (IsNullNode(*root)) return {};
  try {
    return Decode(*root, target);
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
}

// Builds a local record, so a failure yields just the error and no half-filled result.
Result<std::optional<SessionInfo>> DecodeSessionInfo(std::string_view yaml) {
  auto root = Parse(yaml);
  if (!root) return Fail(std::move(root.error()));
  if (IsNullNode(*root)) return std::optional<SessionInfo>();
  SessionInfo info;
  try {
    if (auto ok = Decode(*root, info); !ok) return Fail(std::move(ok.error()));
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
  return std::optional<SessionInfo>(std::move(info));
}

Result<Any> UnmarshalSessionYAML(std::string_view yaml) {
  auto root = Parse(yaml);
  if (!root) return Fail(std::move(root.error()));
  if (IsNullNode(*root)) return Any::object();
  // A document that is a bare list or scalar is refused, because callers are promised an object.
  if (!root->IsMap()) return Fail(Mismatch(*root, "map[string]any"));
  try {
    return ToAny(*root);
  } catch (const std::exception& e) {
    return Fail(Errorf("yaml: {}", e.what()));
  }
}

std::string ToJsonString(const SessionInfo& info) {
  // ordered_json keeps insertion order, where the default json type would sort the keys by name.
  return base::DumpJsonIndented(base::ToJsonValue<nlohmann::ordered_json>(info), 2);
}

}  // namespace kivo::irsdk
