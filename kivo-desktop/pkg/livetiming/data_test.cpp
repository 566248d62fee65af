// The live-timing records' JSON form: every key, in field order, none left out.
#include "pkg/livetiming/data.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/livetiming/data_json.h"

namespace kivo::livetiming {
namespace {

// Takes an `ordered_json` because the plain `json` type sorts its keys, which would hide the field
// order under test.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Spot checks at known positions catch a key that was moved, added or dropped without listing all
// 89.
TEST(LiveTimingData, EmptyStateKeepsEveryKeyInFieldOrder) {
  auto json = base::ToJsonValue(FullData{});
  auto keys = Keys(json);
  ASSERT_EQ(keys.size(), 89u);
  EXPECT_EQ(keys.front(), "user");
  EXPECT_EQ(keys[8], "sessionFlags");
  EXPECT_EQ(keys[84], "championsipStandingsTag");
  EXPECT_EQ(keys[86], "iracingDataFolder");
  EXPECT_EQ(keys.back(), "pitOutDriver");
  // Empty lists must come out as [] rather than null or a missing key.
  EXPECT_EQ(json["drivers"], nlohmann::ordered_json::array());
  EXPECT_EQ(json["sectorBoundaries"], nlohmann::ordered_json::array());
  EXPECT_EQ(json["serverConnected"], false);

  // A default pit-out driver still shows the whole driver table, so it serves to check that
  // table's order too.
  auto driver = Keys(json["pitOutDriver"]);
  ASSERT_EQ(driver.size(), 84u);
  EXPECT_EQ(driver.front(), "flags");
  EXPECT_EQ(driver[23], "className1");
  EXPECT_EQ(driver[25], "className3");
  EXPECT_EQ(driver.back(), "p2pStatus");
}

TEST(LiveTimingData, WideNumbersAndListsRoundTrip) {
  FullData state;
  // 0x1'0000'0001 is 4294967297, just past 32 bits; a narrower field would bring back 1.
  state.SessionFlags = 0x1'0000'0001;
  state.CarLeftRight = -5'000'000'000;
  state.SectorBoundaries = {0, 0.25, 0.5};
  DriverData driver;
  driver.Flags = 0x4000'0000'0000;
  driver.PitLaps = {3, 17};
  // The characters <, & and > must come back as they were, however the encoder writes them.
  driver.CarName = "GT3 <&>";
  state.Drivers = {driver};
  auto text = base::EncodeJson(state);
  EXPECT_NE(text.find(R"("sessionFlags":4294967297)"), std::string::npos) << text;
  auto back = base::DecodeJson<FullData>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->SessionFlags, state.SessionFlags);
  EXPECT_EQ(back->CarLeftRight, state.CarLeftRight);
  EXPECT_EQ(back->SectorBoundaries, state.SectorBoundaries);
  ASSERT_EQ(back->Drivers.size(), 1u);
  EXPECT_EQ(back->Drivers[0].Flags, driver.Flags);
  EXPECT_EQ(back->Drivers[0].PitLaps, driver.PitLaps);
  EXPECT_EQ(back->Drivers[0].CarName, driver.CarName);
}

TEST(LiveTimingData, WrongTypesAndWideValuesAreClearErrors) {
  // In turn: a text for a number, 2 to the 32nd for `user`, an object for a list, a fraction among
  // whole laps, and an object that is never closed.
  for (const char* text : {R"({"user": "one"})", R"({"user": 4294967296})", R"({"drivers": {"a": 1}})",
                           R"({"drivers": [{"pitLaps": [1.5]}]})", R"({"user": 1)"}) {
    auto got = base::DecodeJson<FullData>(text);
    EXPECT_FALSE(got.has_value()) << text;
  }
}

}  // namespace
}  // namespace kivo::livetiming
