/*
 * Pins the exact JSON text of a session and the rules for when two sessions count as equal. Both
 * tests start from one sample and change a field at a time, so a failure points at that field.
 */
#include "pkg/live/session.h"

#include <limits>

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace kivo::live {
namespace {

Session Sample() {
  Session s;
  s.Sim = "iracing";
  s.CarID = 67;
  s.TrackID = 219;
  s.CarName = "Car <A>";
  s.TrackName = "Track";
  s.TrackLength = 5793.1f;
  s.SessionType = "Race";
  s.SessionKey = "12345";
  s.SessionNum = 2;
  s.Constants = std::make_shared<const Constants>(Constants{{"rpmRedline", 8000}});
  // The other weather floats keep their NaN default, which is why the expected JSON shows them as
  // null.
  s.Weather.AirTemp = 21.5f;
  s.SimDate = 1700000000;
  return s;
}

TEST(SessionTest, JsonHasElevenKeysInOrderAndNoConstants) {
  nlohmann::ordered_json json = Sample();
  EXPECT_EQ(base::DumpJson(json),
            R"({"sim":"iracing","carId":67,"trackId":219,"carName":"Car <A>","trackName":"Track",)"
            R"("trackLength":5793.1,"sessionType":"Race","sessionKey":"12345","sessionNum":2,)"
            R"("weather":{"weatherType":0,"dynamicTrack":0,"trackCleanup":0,"skies":0,"airTemp":21.5,)"
            R"("windVel":null,"windDir":null,"relativeHumidity":null,"fogLevel":null,"rubber":0},)"
            R"("simDate":1700000000})");

  Session odd = Sample();
  // A float whose shortest text needs eight digits; widened to double and printed as such, it
  // would show extra ones.
  odd.TrackLength = 1.0110209f;
  nlohmann::ordered_json odd_json = odd;
  EXPECT_NE(base::DumpJson(odd_json).find(R"("trackLength":1.0110209,)"), std::string::npos)
      << "shortest text through DumpJson: " << base::DumpJson(odd_json);

  Session empty;
  empty.TrackLength = std::numeric_limits<float>::quiet_NaN();
  nlohmann::ordered_json blank = empty;
  EXPECT_EQ(blank.size(), 11u) << "empty fields are written, not left out";
  EXPECT_TRUE(blank["trackLength"].is_null());
  EXPECT_EQ(blank["sim"], "");
}

TEST(SessionTest, SameComparesEveryFieldWithNaNEqual) {
  Session a = Sample();
  Session b = Sample();
  EXPECT_TRUE(SameSession(a, b)) << "NaN weather floats on both sides";

  b.SessionNum = 3;
  EXPECT_FALSE(SameSession(a, b));
  b = Sample();
  b.Constants = std::make_shared<const Constants>(Constants{{"rpmRedline", 8100}});
  EXPECT_FALSE(SameSession(a, b));
  // Same size and same value as the sample, so only the comparison of names can tell them apart.
  b.Constants = std::make_shared<const Constants>(Constants{{"rpmIdle", 8000}});
  EXPECT_FALSE(SameSession(a, b));
  b = Sample();
  b.Weather.WindVel = 3;
  EXPECT_FALSE(SameSession(a, b));
  b = Sample();
  // NaN on one side only is a difference; once a gets it too, the sessions are equal again.
  b.TrackLength = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(SameSession(a, b));
  a.TrackLength = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(SameSession(a, b));

  // Covers the missing map against an allocated empty one, which the comparison treats alike.
  a.Constants = nullptr;
  b.Constants = std::make_shared<const Constants>();
  EXPECT_TRUE(SameSession(a, b)) << "no map equals an empty map";
}

}  // namespace
}  // namespace kivo::live
