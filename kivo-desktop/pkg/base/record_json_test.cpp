/*
 * Checks that records described by VisitFields tables turn into JSON text and back. Two sample
 * structs cover enums, nested records, an optional, maps and raw JSON. The tests encode a filled
 * record and a nearly empty one, decode the text again, and then feed in nulls, mismatched values
 * and integers at their limits. Decoding runs from ParseJson to FromJsonValue, which fills a
 * record in place, or through DecodeJson in one call.
 */
#include "pkg/base/record_json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace kivo::demo {

enum class Surface : std::uint8_t { kDry = 0, kWet = 1 };
enum class Kind { kLap, kStint };

constexpr std::array<std::pair<Kind, std::string_view>, 2> kKindNames{{{Kind::kLap, "lap"}, {Kind::kStint, "stint"}}};
// The argument picks this overload by its type and its value is unused. With these names a Kind is
// written as "stint", while Surface has no such table here and is written as its number, 1 for
// kWet.
constexpr const auto& EnumNames(Kind) { return kKindNames; }

struct Corner {
  std::int32_t Number = 0;
  double Speed = 0;
  bool operator==(const Corner&) const = default;
};

struct Track {
  std::string Name;
  float Length = 0;
  demo::Surface Ground = demo::Surface::kDry;
  demo::Kind Type = demo::Kind::kLap;
  std::vector<Corner> Corners;
  std::optional<Corner> Fastest;
  std::map<std::int64_t, std::string> Cars;
  std::map<std::string, bool> Flags;
  std::string Note;
  nlohmann::json Extra;
  bool operator==(const Track&) const = default;
};

template <class R, class F>
requires base::FieldsOf<R, Corner>
void VisitFields(R& r, F&& f) {
  f("number", r.Number);
  f("speed", r.Speed);
}

// The order of these calls is the order of the keys EncodeJson writes, and also decides which of
// several mismatches is met first.
template <class R, class F>
requires base::FieldsOf<R, Track>
void VisitFields(R& r, F&& f) {
  f("name", r.Name);
  f("length", r.Length);
  f("surface", r.Ground);
  f("kind", r.Type);
  f("corners", r.Corners);
  f("fastest", r.Fastest);
  f("cars", r.Cars);
  f("flags", r.Flags);
  // With kOmitEmpty an empty value leaves its key out, so Sample() encodes with neither note nor
  // extra; cars and flags lack it and appear as {} when empty.
  f("note", r.Note, base::kOmitEmpty);
  f("extra", r.Extra, base::kOmitEmpty);
}

}  // namespace kivo::demo

namespace kivo::base {
namespace {

using demo::Corner;
using demo::Track;

Track Sample() {
  Track t;
  t.Name = "Spa <&>";
  // A float cannot hold 7.004 exactly, so the expected text "7.004" also checks that the stray
  // digits of a wider type are not printed.
  t.Length = 7.004f;
  t.Ground = demo::Surface::kWet;
  t.Type = demo::Kind::kStint;
  t.Corners = {{1, 80.5}, {19, 110}};
  t.Fastest = Corner{5, 251.25};
  t.Cars = {{9, "nine"}, {10, "ten"}, {-1, "minus"}};
  t.Flags = {{"b", true}, {"a", false}};
  return t;
}

TEST(RecordJsonTest, EncodesInTableOrderWithMapsByKeyText) {
  // Map keys are ordered as text, giving "-1", "10", "9", though the std::map itself holds them as
  // -1, 9, 10.
  EXPECT_EQ(EncodeJson(Sample()),
            R"({"name":"Spa <&>","length":7.004,"surface":1,"kind":"stint","corners":[{"number":1,"speed":80.5},)"
            R"({"number":19,"speed":110}],"fastest":{"number":5,"speed":251.25},)"
            R"("cars":{"-1":"minus","10":"ten","9":"nine"},"flags":{"a":false,"b":true}})");
  Track sparse;
  sparse.Note = "n";
  sparse.Extra = {{"k", 1}};
  // A plain nlohmann::json object sorts its keys, so this text is alphabetical instead of
  // following the table.
  EXPECT_EQ(DumpJson(ToJsonValue<nlohmann::json>(sparse)),
            R"({"cars":{},"corners":[],"extra":{"k":1},"fastest":null,"flags":{},"kind":"lap","length":0,)"
            R"("name":"","note":"n","surface":0})");
}

TEST(RecordJsonTest, RoundTrips) {
  auto back = DecodeJson<Track>(EncodeJson(Sample()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, Sample());
}

TEST(RecordJsonTest, NullAndMissingKeysLeaveFieldsAsTheyWere) {
  Track t = Sample();
  auto json = ParseJson(R"({"name":null,"length":null,"kind":null,"corners":null,"fastest":null,"cars":null})");
  ASSERT_TRUE(json);
  ASSERT_TRUE(FromJsonValue(*json, t));
  EXPECT_EQ(t.Name, "Spa <&>");
  EXPECT_EQ(t.Length, 7.004f);
  EXPECT_EQ(t.Type, demo::Kind::kStint);
  EXPECT_EQ(t.Ground, demo::Surface::kWet);
  // A null empties the vector, the optional and the map, while the string, float and enum above
  // keep their values. Surface and flags are missing from the text and stay untouched.
  EXPECT_TRUE(t.Corners.empty());
  EXPECT_FALSE(t.Fastest.has_value());
  EXPECT_TRUE(t.Cars.empty());
  EXPECT_EQ(t.Flags.size(), 2u);
}

TEST(RecordJsonTest, KeepsTheFirstMismatchAndReadsTheRest) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case names the one error expected. In the flags and name case it is name's, because the
  // table visits name first although flags comes first in the text. 2147483648 is one more than an
  // int32 holds, and 256 one more than a uint8.
  const std::vector<Case> cases = {
      {R"({"name":5,"note":"kept"})", "cannot read number name into string"},
      {R"({"surface":256,"note":"kept"})", "cannot read number surface into uint8"},
      {R"({"kind":"pit","note":"kept"})", "cannot read string kind into enum name"},
      {R"({"corners":[{"number":2147483648},{"speed":"x"}],"note":"kept"})",
       "cannot read number corners.0.number into int32"},
      {R"({"corners":[{"number":1.5}],"note":"kept"})", "cannot read number corners.0.number into int32"},
      {R"({"cars":{"x":"a","7":"b"},"note":"kept"})", "cannot read string cars.x into int64"},
      {R"({"cars":{"7":3},"note":"kept"})", "cannot read number cars.7 into string"},
      {R"({"fastest":[],"note":"kept"})", "cannot read array fastest into object"},
      {R"({"flags":{"a":"yes"},"name":true,"note":"kept"})", "cannot read boolean name into string"},
      {R"({"flags":{"a":"yes","b":true},"note":"kept"})", "cannot read string flags.a into bool"},
  };
  for (const auto& c : cases) {
    Track t;
    auto json = ParseJson(c.text);
    ASSERT_TRUE(json) << c.text;
    auto ok = FromJsonValue(*json, t);
    ASSERT_FALSE(ok) << c.text;
    EXPECT_EQ(ok.error().message(), c.error) << c.text;
    // The table visits note after the fields that fail, so finding it filled shows that decoding
    // went on past the mismatch.
    EXPECT_EQ(t.Note, "kept") << c.text;
  }
  auto notObject = DecodeJson<Track>("[1]");
  ASSERT_FALSE(notObject);
  // A mismatch at the top has no path, so the message says "value" in its place.
  EXPECT_EQ(notObject.error().message(), "cannot read array value into object");
  EXPECT_FALSE(DecodeJson<Track>("{"));
}

TEST(RecordJsonTest, IntegerLimits) {
  // Reads the same number as signed and as unsigned; nullopt marks the type that refused it.
  auto decode = [](std::string_view text) {
    auto json = ParseJson(text).value();
    std::int64_t i = 0;
    std::uint64_t u = 0;
    bool iok = FromJsonValue(json, i).has_value();
    bool uok = FromJsonValue(json, u).has_value();
    return std::pair{iok ? std::optional(i) : std::nullopt, uok ? std::optional(u) : std::nullopt};
  };
  EXPECT_EQ(decode("9223372036854775807").first, INT64_MAX);
  // One past INT64_MAX must be refused, not wrapped to a negative number.
  EXPECT_EQ(decode("9223372036854775808").first, std::nullopt);
  EXPECT_EQ(decode("18446744073709551615").second, UINT64_MAX);
  EXPECT_EQ(decode("-1").second, std::nullopt);
  EXPECT_EQ(decode("-9223372036854775808").first, INT64_MIN);
}

}  // namespace
}  // namespace kivo::base
