/*
 * Checks the weather helpers and the JSON form in both directions: exact output text, reading with
 * gaps, and rejected input. The float test runs random bit patterns through the writer and
 * compares the result with the shortest text from std::to_chars. Two small helpers cut the airTemp
 * value out of a dump and reduce number text to its digits.
 */
#include "pkg/channels/weather.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace kivo::channels {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(WeatherTest, EnumerationHelpers) {
  // Runs one past the last named type, so 9 checks that an unnamed value belongs to neither group.
  for (int t = 0; t <= 9; ++t) {
    auto type = static_cast<WeatherType>(t);
    EXPECT_EQ(Static(type), t == 1 || t == 2 || t == 7) << t;
    EXPECT_EQ(Generated(type), t == 4 || t == 5 || t == 6) << t;
  }
}

TEST(WeatherTest, EmptyWeatherWritesZerosAndNullsInOrder) {
  EXPECT_EQ(base::DumpJson(WeatherJson(UnknownSessionWeather())),
            R"({"weatherType":0,"dynamicTrack":0,"trackCleanup":0,"skies":0,"airTemp":null,"windVel":null,)"
            R"("windDir":null,"relativeHumidity":null,"fogLevel":null,"rubber":0})");
}

TEST(WeatherTest, FullWeatherWritesShortestFloatsAndNonFiniteAsNull) {
  SessionWeather w;
  w.WeatherType = WeatherType::kRealistic;
  w.DynamicTrack = OffOn::kOn;
  w.TrackCleanup = OffOn::kOff;
  w.Skies = SessionSkies::kOvercast;
  w.AirTemp = kInf;
  w.WindVel = 0.1f;
  w.WindDir = -kInf;
  w.RelativeHumidity = 0.55f;
  w.FogLevel = 0;
  w.Rubber = Rubber::kCarryOver;
  // The implicit conversion goes through to_json, covering that route as well as WeatherJson.
  nlohmann::ordered_json json = w;
  EXPECT_EQ(base::DumpJson(json),
            R"({"weatherType":6,"dynamicTrack":2,"trackCleanup":1,"skies":4,"airTemp":null,"windVel":0.1,)"
            R"("windDir":null,"relativeHumidity":0.55,"fogLevel":0,"rubber":9})");

  auto back = ParseWeather(base::DumpJson(json));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(std::isnan(back->AirTemp));
  EXPECT_TRUE(std::isnan(back->WindDir));
  EXPECT_EQ(back->WindVel, 0.1f);
  EXPECT_EQ(back->Rubber, Rubber::kCarryOver);
  // Both infinities were written as null and came back as NaN, so the original has to be changed
  // to match before the comparison.
  w.AirTemp = w.WindDir = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(SameWeather(*back, w));
}

// The digits of a number's text without leading and trailing zeros.
std::string SignificantDigits(std::string_view text) {
  std::string digits;
  // Cuts off the exponent first, so its digits are not counted: "1.5e-07" gives "15". Without an
  // exponent the whole text is used.
  for (char c : text.substr(0, text.find_first_of("eE"))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // For zero both searches find nothing: this erase then removes everything, and the next one
  // starts at npos + 1, which is 0, on an already empty string.
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// The text of "airTemp" in the weather's dump.
std::string DumpedAirTemp(const SessionWeather& w) {
  std::string dumped = base::DumpJson(WeatherJson(w));
  // 10 is the length of the quoted key with its colon. The value ends at the next comma, which is
  // there because windVel follows airTemp.
  std::size_t at = dumped.find("\"airTemp\":") + 10;
  return dumped.substr(at, dumped.find(',', at) - at);
}

// Every finite float must be held as the double whose shortest text is the
// float's own shortest text (not a widened 17-digit double), and its dump
// must read back as the very same float; base::DumpJson writes it with no
// more digits than the float's shortest text.
TEST(WeatherTest, FloatsAreHeldAsTheirShortestRoundTripNumber) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 20000; ++i) {
    // Raw bits spread the samples over all exponents, including subnormals, where a uniform range
    // of values would hardly reach small numbers. About one pattern in 256 is an infinity or NaN
    // and is skipped.
    std::uint32_t raw = bits(rng);
    float f;
    std::memcpy(&f, &raw, sizeof f);
    if (!std::isfinite(f)) continue;
    SessionWeather w;
    w.AirTemp = f;
    // Must be a copy: the indexed value lives inside a temporary that is gone at the end of this
    // statement, so a reference would dangle.
    const auto json = WeatherJson(w)["airTemp"];
    char float_text[32];
    char double_text[32];
    // to_chars writes no terminating null, so the end of the text comes from the returned pointer.
    std::string shortest(float_text, std::to_chars(float_text, float_text + 32, f).ptr);
    std::string held(double_text, std::to_chars(double_text, double_text + 32, json.get<double>()).ptr);
    ASSERT_EQ(held, shortest);
    ASSERT_EQ(std::strtof(base::DumpJson(json).c_str(), nullptr), f) << base::DumpJson(json);
    std::string text = DumpedAirTemp(w);
    ASSERT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    // Only digits are compared because the two writers may place the point or exponent
    // differently; the strtof check above covers the magnitude.
    ASSERT_EQ(SignificantDigits(text), SignificantDigits(shortest)) << text << " for " << shortest;
  }
  SessionWeather w;
  w.AirTemp = 1.0110209f;  // nlohmann's own dump gives 1.0110208999999999
  EXPECT_EQ(DumpedAirTemp(w), "1.0110209");
}

TEST(WeatherTest, ReadingFillsGapsAndIgnoresUnknownKeys) {
  auto empty = ParseWeather("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(SameWeather(*empty, UnknownSessionWeather()));
  EXPECT_EQ(empty->WeatherType, WeatherType::kUnknown);
  EXPECT_TRUE(std::isnan(empty->FogLevel));

  auto partial = ParseWeather(R"({"skies":null,"rubber":3,"airTemp":21.5,"extra":[1,2],"windVel":null})");
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(partial->Skies, SessionSkies::kUnknown);
  EXPECT_EQ(partial->Rubber, Rubber::kLowUsage);
  EXPECT_EQ(partial->AirTemp, 21.5f);
  EXPECT_TRUE(std::isnan(partial->WindVel));

  // 7.0 is parsed as a floating-point number, so it takes the last branch of ReadEnum.
  auto whole_float = ParseWeather(R"({"weatherType":7.0,"windDir":1e300})");
  ASSERT_TRUE(whole_float) << whole_float.error().message();
  EXPECT_EQ(whole_float->WeatherType, WeatherType::kConstant);
  EXPECT_EQ(whole_float->WindDir, kInf) << "beyond the float range saturates";
}

TEST(WeatherTest, ReadingRejectsWrongTypesAndRanges) {
  // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits instead of being rejected.
  // The last two texts fail in the parser, while [1] parses and fails for not being an object.
  for (const char* text : {
           R"({"airTemp":"20"})",
           R"({"fogLevel":true})",
           R"({"weatherType":"1"})",
           R"({"dynamicTrack":300})",
           R"({"dynamicTrack":-1})",
           R"({"skies":1.5})",
           R"({"rubber":4294967296})",
           R"({"rubber":18446744073709551615})",
           R"([1])",
           R"({"airTemp":)",
           "",
       }) {
    auto result = ParseWeather(text);
    EXPECT_FALSE(result) << text;
  }
  // Covers the overload for plain nlohmann::json, which ParseWeather does not go through.
  EXPECT_FALSE(WeatherFromJson(nlohmann::json(3)));
}

}  // namespace
}  // namespace kivo::channels
