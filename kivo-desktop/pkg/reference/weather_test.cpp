// Weather comparison: the reasons as a table of cases.
#include "pkg/reference/weather.h"

#include <gtest/gtest.h>

namespace kivo::reference {
namespace {

// Sets each value, so that a case can change or clear just the field it is about. The 0.0f still
// counts as recorded.
ListedWeather Full(std::int32_t type) { return ListedWeather{type, false, true, 1, 20.0f, 2.0f, 1.0f, 0.5f, 0.0f, 3}; }

TEST(WeatherTest, ReasonsFollowTheWeatherTypesAndTheFields) {
  struct Case {
    std::optional<ListedWeather> session, lap;
    std::int64_t session_date, lap_date;
    std::vector<std::string> reasons;
  };
  auto cloudy = Full(2);
  cloudy.Skies = 3;
  auto no_skies = Full(2);
  no_skies.Skies = 0;
  auto no_fog = Full(2);
  no_fog.FogLevel.reset();
  // Types 7 and 2 differ and still match, because both are static. Type 3 is neither static nor
  // generated, while 4, 5 and 6 are generated. A lap without fog level and with date 0 lacks two
  // fields but gets "notRecorded" once.
  const Case cases[] = {
      {Full(7), Full(2), 100, 100, {}},
      {Full(7), Full(3), 100, 100, {"notStatic"}},
      {Full(6), Full(2), 100, 100, {"unrealistic"}},
      {Full(2), Full(5), 100, 200, {"unrealistic", "differs"}},
      {Full(2), cloudy, 100, 100, {"differs"}},
      {Full(2), no_skies, 100, 100, {"notRecorded"}},
      {Full(2), no_fog, 100, 0, {"notRecorded"}},
      {Full(4), std::nullopt, 100, 0, {"unrealistic", "notRecorded"}},
  };
  for (const auto& c : cases) {
    auto check = CompareWeather(Standard(c.session), c.session_date, Standard(c.lap), c.lap_date);
    EXPECT_EQ(check.Reasons, c.reasons);
    EXPECT_EQ(check.Matches, c.reasons.empty());
  }
}

TEST(WeatherTest, FieldsInOrderWithUnrecordedValuesAsNull) {
  auto lap = Full(2);
  lap.AirTemp.reset();
  // The lap's date of 0 must come out as not recorded, although the session has one.
  auto check = CompareWeather(Standard(Full(2)), 1700000000, Standard(lap), 0);
  std::vector<std::string> names;
  for (const auto& f : check.Fields) names.push_back(f.Field);
  EXPECT_EQ(names,
            (std::vector<std::string>{"weatherType", "simDate", "skies", "airTemp", "relativeHumidity", "windVel",
                                      "windDir", "fogLevel", "rubber", "dynamicTrack", "trackCleanup"}));
  // nlohmann::json sorts object keys, so the order here is alphabetical and not that of
  // VisitFields.
  EXPECT_EQ(base::DumpJson(base::ToJsonValue<nlohmann::json>(check.Fields[1])),
            R"({"field":"simDate","lap":null,"same":false,"session":1700000000})");
  // Index 3 is airTemp, the reading cleared above; its NaN must have become none again.
  EXPECT_EQ(check.Fields[3].Lap, std::nullopt);
  // false is recorded as 1, true as 2: both recorded and the same.
  EXPECT_EQ(check.Fields[9].Session, 1);
  EXPECT_TRUE(check.Fields[10].Same);
  EXPECT_EQ(check.Fields[10].Lap, 2);
}

}  // namespace
}  // namespace kivo::reference
