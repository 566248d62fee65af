/*
 * Pins the exact text the JSON helpers produce and what the parser and the salvager accept.
 * Canonical and number output is compared with golden files read by GoldenPairs, and the other
 * tests carry their cases inline. Nested builds the deep texts for both the parsing and the
 * salvage tests, so both are held to kMaxJsonDepth. Most expectations are byte for byte, so a
 * change in key order, escaping or number form shows up here.
 */
#include "pkg/base/json.h"
#include "pkg/base/json_salvage.h"

#include <optional>

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace kivo::base {
namespace {

using nlohmann::json;

// Lines of "<first>\t<second>" from a golden file under testdata/json.
std::vector<std::pair<std::string, std::string>> GoldenPairs(const std::string& name) {
  std::ifstream in(std::string(KIVO_SOURCE_DIR) + "/kivo-desktop/pkg/base/testdata/json/" + name);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string line;
  // A file that cannot be opened yields no lines and so an empty list, not an error; the callers'
  // minimum case counts catch that.
  while (std::getline(in, line)) {
    std::size_t tab = line.find('\t');
    // Splits at the first tab, so the second part may hold tabs itself. Lines without a tab are
    // skipped.
    if (tab != std::string::npos) pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return pairs;
}

// Golden output of canonical.py (Python's sorted compact dump plus our escapes).
TEST(CanonicalJsonTest, MatchesGoldenFromPython) {
  auto cases = GoldenPairs("canonical.txt");
  // Without this floor, a missing golden file would leave the loop nothing to check and the test
  // would pass.
  ASSERT_GE(cases.size(), 20u);
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(CanonicalJson(ParseJson(input).value()), expected) << input;
  }
}

TEST(CanonicalJsonTest, NumbersInvalidUtf8AndNonFinite) {
  json value = {{"f", 1.5}, {"i", 3.0}, {"big", 1e21}, {"nan", NAN}, {"inf", -INFINITY}, {"neg0", -0.0}};
  EXPECT_EQ(CanonicalJson(value), R"({"big":1e+21,"f":1.5,"i":3,"inf":null,"nan":null,"neg0":0})");
  // One escape per bad byte: one for the stray ff, two for the cut-off sequence e2 82, three for
  // the encoded surrogate ed a0 80. The literal is split because b and c are hex digits and would
  // be read as part of the escape before them.
  EXPECT_EQ(CanonicalJson(json(std::string("a\xff"
                                           "b\xe2\x82"
                                           "c\xed\xa0\x80"))),
            R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffd")");
  // The first two bytes are an overlong form and the last four encode a code point above U+10FFFF,
  // so all six bytes are replaced one by one.
  EXPECT_EQ(CanonicalJson(json(std::string("\xc0\xaf\xf4\x90\x80\x80"))), R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")");
  EXPECT_EQ(CanonicalJson(json(std::string("\x7f\u00a0\U0010ffff"))), "\"\x7f\u00a0\U0010ffff\"");
}

// Golden output of numbers.sh: node's String(x) for each double.
TEST(FormatNumberTest, MatchesJavaScript) {
  auto cases = GoldenPairs("numbers.txt");
  ASSERT_GE(cases.size(), 30u);
  for (const auto& [bits, expected] : cases) {
    // The golden file gives each double as its bit pattern in hex, so the input is exact and no
    // decimal parsing can round it.
    double value = std::bit_cast<double>(std::stoull(bits, nullptr, 16));
    EXPECT_EQ(FormatNumber(value), expected) << bits;
  }
}

TEST(Float32ForJsonTest, ShortestFloatText) {
  EXPECT_EQ(Float32ForJson(0.1f), 0.1);
  EXPECT_EQ(DumpJson(json(Float32ForJson(0.1f))), "0.1");
  EXPECT_EQ(DumpJson(json(Float32ForJson(123.456f))), "123.456");
  EXPECT_EQ(FormatNumber(Float32ForJson(3.4028235e38f)), "3.4028235e+38");
  // The smallest positive float is about 1.4e-45, but one digit is enough to read it back as a
  // float.
  EXPECT_EQ(FormatNumber(Float32ForJson(1e-45f)), "1e-45");
  EXPECT_EQ(Float32ForJson(-2.0f), -2.0);
  // NaN compares unequal even to itself, so EXPECT_EQ cannot be used here.
  EXPECT_TRUE(std::isnan(Float32ForJson(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(Float32ForJson(-std::numeric_limits<float>::infinity()), -INFINITY);
  EXPECT_EQ(FiniteOrNull(Float32ForJson(std::numeric_limits<float>::infinity())), json(nullptr));
  EXPECT_EQ(FiniteOrNull(2.5), json(2.5));
  EXPECT_TRUE(FiniteOrNull(NAN).is_null());
}

TEST(DumpJsonTest, CompactReplacingInvalidUtf8) {
  json value = {{"b", {1, 2}}, {"a", std::string("x\xff")}};
  EXPECT_EQ(DumpJson(value), "{\"a\":\"x\xef\xbf\xbd\",\"b\":[1,2]}");
}

TEST(DumpJsonTest, FloatsInTheirShortestFormIntegersAndStringsUntouched) {
  // Grisu2 alone writes this one as 1.0110208999999999.
  EXPECT_EQ(DumpJson(json(Float32ForJson(1.0110209f))), "1.0110209");
  // The list has the smallest positive double and the largest 64-bit integer, which a detour
  // through double would round. The string holds number-like text, escaped quotes and a backslash,
  // so number formatting that strayed into strings would show.
  json value = {{"f", {2.0, -0.5, 1e21, 1e-7, 5e-324}},
                {"i", {-7, std::numeric_limits<std::uint64_t>::max()}},
                {"s", "1.50 \"2.0\" \\ 3e5"}};
  EXPECT_EQ(DumpJson(value), R"({"f":[2,-0.5,1e+21,1e-7,5e-324],"i":[-7,18446744073709551615],)"
                             R"("s":"1.50 \"2.0\" \\ 3e5"})");
  nlohmann::ordered_json ordered = {{"z", 0.25}, {"a", Float32ForJson(0.1f)}, {"m", nullptr}};
  EXPECT_EQ(DumpJson(ordered), R"({"z":0.25,"a":0.1,"m":null})") << "the ordered form keeps its key order";
}

// Every float held through Float32ForJson dumps as its own shortest digits.
TEST(DumpJsonTest, Float32ValuesDumpAsTheirShortestText) {
  // Starts at the bits of 1.0f and covers floats up to about 1.24. The step of 13 tries roughly
  // 154,000 of the 2,000,000 patterns and, being odd, varies the lowest bits.
  for (std::uint32_t bits = 0x3F800000; bits < 0x3F800000 + 2000000; bits += 13) {
    float f = std::bit_cast<float>(bits);
    char text[32];
    // to_chars writes no terminating zero, so the string must end at the pointer it returns.
    std::string shortest(text, std::to_chars(text, text + sizeof text, f).ptr);
    ASSERT_EQ(DumpJson(json(Float32ForJson(f))), shortest) << bits;
  }
}

TEST(DumpHtmlSafeTest, EscapesOnlyHtmlCharacters) {
  json value = {{"<k>", "a<b>&c \"q\" \u00e9"}, {"n", 1.5}};
  EXPECT_EQ(DumpHtmlSafe(value), "{\"\\u003ck\\u003e\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \u00e9\",\"n\":1.5}");
  // The escapes are ordinary JSON, so parsing gives back the same value as before the dump.
  EXPECT_EQ(ParseJson(DumpHtmlSafe(value)), value);
}

TEST(ParseJsonTest, ErrorsNameTheOffsetNeverTheText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid JSON at byte 1"},
      {R"({"token":"s3cret")", "invalid JSON at byte 18"},
      {R"({"token":s3cret})", "invalid JSON at byte 10"},
      {"[1,2] trailing", "invalid JSON at byte 9"},
  };
  // Offsets count from one and name the byte where reading failed. The first token text is 17
  // bytes long, so its missing brace is reported at 18. In "[1,2] trailing" the "tr" could still
  // begin "true", so the fault is the "a" at byte 9.
  for (const auto& [text, want] : cases) {
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), want) << text;
    EXPECT_EQ(parsed.error().message().find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(ParseJson(R"({"b":1,"a":[true,null]})"), (json{{"a", {true, nullptr}}, {"b", 1}}));
  auto ordered = ParseOrderedJson(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(DumpJson(*ordered), R"({"b":1,"a":2})");
}

// Nesting text `levels` deep: arrays, or objects under one key.
std::string Nested(int levels, bool objects) {
  // Nested(2, true) gives {"k":{"k":1}}; the innermost 1 is not a container and adds no level.
  std::string open = objects ? R"({"k":)" : "[";
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += "1";
  text.append(static_cast<std::size_t>(levels), objects ? '}' : ']');
  return text;
}

TEST(ParseJsonTest, RefusesTextNestedPastTheLimit) {
  for (bool objects : {false, true}) {
    // The limit itself is allowed: 64 levels parse and 65 do not, for arrays and objects alike.
    EXPECT_TRUE(ParseJson(Nested(kMaxJsonDepth, objects))) << objects;
    EXPECT_TRUE(ParseOrderedJson(Nested(kMaxJsonDepth, objects))) << objects;
    EXPECT_FALSE(ParseOrderedJson(Nested(kMaxJsonDepth + 1, objects))) << objects;
    // Deep enough that a recursive copy or dump would overflow the stack.
    for (int levels : {kMaxJsonDepth + 1, 400'000}) {
      auto parsed = ParseJson(Nested(levels, objects));
      ASSERT_FALSE(parsed) << levels;
      EXPECT_EQ(parsed.error().message(), "JSON nested deeper than 64 levels");
    }
  }
  // Depth counts nesting, not how many containers there are.
  std::string wide = "[";
  // Makes 2002 arrays in all but only three levels, so a depth counter that was not lowered on
  // closing would refuse this text.
  for (int i = 0; i < 1000; ++i) wide += "[[]],";
  wide += "[]]";
  EXPECT_TRUE(ParseJson(wide));
  // An error past the deep part is still reported as too deep, not as an offset.
  EXPECT_FALSE(ParseJson(Nested(100, false) + "x"));
}

// What a damaged text still holds: the values completed before the fault,
// the open containers closed there.
TEST(SalvageJsonObjectTest, KeepsWhatWasCompleteBeforeTheFault) {
  struct Case {
    std::string text;
    std::optional<std::string> salvaged;  // compact, keys in the text's order
  };
  // A number is dropped when only the end of the text stopped it: in {"a":[10,20 the 20 might have
  // been 200, so just 10 stays. In {"a":1,"b":2x} the fault is at byte 13 of 14, so the 2 is known
  // to be whole and is kept.
  const Case cases[] = {
      {R"({"a":1,"b":{"c":[1,2,{"d":"x"}],"e":tr)", R"({"a":1,"b":{"c":[1,2,{"d":"x"}]}})"},
      {R"({"a":"whole","b":"cut sh)", R"({"a":"whole"})"},
      {R"({"a":true,"b":)", R"({"a":true})"},
      {R"({"a":[10,20],"b":123)", R"({"a":[10,20]})"},  // the last number may have lost digits
      {R"({"a":[10,20)", R"({"a":[10]})"},
      {R"({"a":1.5e3 ,"b":2 )", R"({"a":1500.0})"},
      {R"({"a":1,"b":2x})", R"({"a":1,"b":2})"},  // a fault after a whole number
      {R"({"a":1})", R"({"a":1})"},
      {"", std::nullopt},
      {"[1,2", std::nullopt},
      {"\"text", std::nullopt},
      {"12", std::nullopt},
  };
  for (const Case& c : cases) {
    auto salvaged = SalvageOrderedJsonObject(c.text);
    // Must be an ASSERT: the comparison below dereferences c.salvaged, which is only valid when
    // both sides hold a value.
    ASSERT_EQ(salvaged.has_value(), c.salvaged.has_value()) << c.text;
    if (salvaged) {
      // Uses nlohmann's own dump, which writes 1.5e3 as 1500.0 and so shows that the number stayed
      // floating-point; DumpJson would write 1500.
      EXPECT_EQ(salvaged->dump(), *c.salvaged) << c.text;
    }
  }
  // The outer object takes one of the 64 levels, so 63 of the arrays are kept and the innermost
  // one is empty. Parsing the result again proves the depth, as ParseJson refuses anything deeper.
  auto deep = SalvageJsonObject(R"({"a":1,"b":)" + Nested(400'000, false));
  ASSERT_TRUE(deep);
  EXPECT_EQ((*deep)["a"], 1);
  EXPECT_TRUE(ParseJson(DumpJson(*deep))) << "reading stops at the depth limit";
}

TEST(DumpJsonTest, IndentedKeepsShortestNumbersAndReplacesInvalidUtf8) {
  nlohmann::ordered_json value = {{"z", Float32ForJson(0.1f)}, {"a", std::string("x\xff")}, {"l", {1, 2.5}}};
  EXPECT_EQ(DumpJsonIndented(value, 2), "{\n  \"z\": 0.1,\n  \"a\": \"x\ufffd\",\n  \"l\": [\n    1,\n    2.5\n  ]\n}");
  EXPECT_EQ(DumpJson(value), "{\"z\":0.1,\"a\":\"x\ufffd\",\"l\":[1,2.5]}");
}

// Cases from Go's strconv tests and documentation.
TEST(QuoteTest, MatchesGoStrconvQuote) {
  // Invalid bytes keep their values as \x escapes, unlike in the JSON dumps, which replace them.
  // Spaces other than the plain one are escaped, while a combining accent stays raw. The zero byte
  // needs an explicit length, since a plain literal would end at it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\u263a", "\"\u263a\""},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\x04", R"("\x04")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\x7f", R"("\x7f")"},
      {"\"Fran & Freddie's Diner\t\u263a\"", R"("\"Fran & Freddie's Diner\t☺\"")"},
      {"", R"("")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\u200b\u2028\ufeff", R"("\u200b\u2028\ufeff")"},
      {"\U000e0001\U0001f600", "\"\\U000e0001\U0001f600\""},
      {"caf\u00e9 \u0301", "\"caf\u00e9 \u0301\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(Quote(input), expected) << expected;
}

}  // namespace
}  // namespace kivo::base
