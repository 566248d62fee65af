// Candidates: names, labels, lap times, their JSON form, and the default pick.
#include "pkg/reference/candidate.h"

#include <cmath>

#include <gtest/gtest.h>

#include "pkg/reference/pick.h"

namespace kivo::reference {
namespace {

// Checks the display forms, which also serve as identities: ID() names cache files, so its prefix
// is as much a contract as the visible labels.
TEST(CandidateTest, LapTimesIdsAndLabels) {
  // Rounding to whole milliseconds comes before the split into minutes: 59.9996 s is 60000 ms and
  // so carries to "1:00.000", not "0:60.000". NaN and infinity have no time to show and give "-",
  // as do zero and negative times.
  const std::pair<double, std::string> times[] = {
      {92.3456, "1:32.346"}, {0, "-"},       {-3, "-"}, {std::nan(""), "-"}, {59.9996, "1:00.000"},
      {5.0004, "0:05.000"},  {INFINITY, "-"}};
  for (const auto& [t, text] : times) EXPECT_EQ(FormatLapTime(t), text) << t;

  Candidate own;
  own.LapID = "L1";
  own.Source = "ownLap";
  own.LapTime = 92.3456;
  EXPECT_EQ(own.ID(), "own-L1");
  EXPECT_EQ(own.Label(), "Your lap \u00b7 1:32.346");
  Candidate pack;
  // The same lap id as the own lap above, so the "own-" prefix alone keeps the two ids apart.
  pack.LapID = "L1";
  pack.LapTime = 61;
  EXPECT_EQ(pack.ID(), "L1");
  EXPECT_EQ(pack.SourceName(), "tilvDatapack");
  EXPECT_EQ(pack.Label(), "Datapack lap \u00b7 1:01.000");
  pack.DatapackName = "Week 3";
  EXPECT_EQ(pack.Label(), "Week 3 \u00b7 1:01.000");
  EXPECT_EQ((Key{2, 145, 219}).String(), "2:145:219");
}

// The decoded text has to encode back to the same text. Source, coach and series are absent from
// it and stay out, while the unknown weather values stay as explicit nulls because those fields
// are not marked kOmitEmpty.
TEST(CandidateTest, JsonKeepsFieldOrderAndLeavesOutEmptyFields) {
  auto decoded = base::DecodeJson<Candidate>(
      R"({"lapId":"a","datapackId":"d","datapackName":"n","startDate":1,"endDate":2,"sessionId":"s","lapTime":90.5,)"
      R"("week":{"label":"W3","raceWeek":3,"season":{"year":2026,"quarter":1,"name":"S1"}},)"
      R"("sessionWeather":{"weatherType":2,"dynamic":null,"cleanedTrack":true,"skies":1,"airTemp":21.5,)"
      R"("windVel":null,"windDir":null,"relativeHumidity":null,"fogLevel":null,"rubber":null}})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Week->Season->Year, 2026);
  EXPECT_FALSE(decoded->SessionWeather->Dynamic.has_value());
  EXPECT_EQ(decoded->SessionWeather->CleanedTrack, true);
  EXPECT_EQ(base::EncodeJson(*decoded),
            R"({"lapId":"a","datapackId":"d","datapackName":"n","startDate":1,"endDate":2,"sessionId":"s",)"
            R"("lapTime":90.5,"week":{"label":"W3","raceWeek":3,"season":{"year":2026,"quarter":1,"name":"S1"}},)"
            R"("sessionWeather":{"weatherType":2,"dynamic":null,"cleanedTrack":true,"skies":1,"airTemp":21.5,)"
            R"("windVel":null,"windDir":null,"relativeHumidity":null,"fogLevel":null,"rubber":null}})");
  // A number where a string belongs fails the decoding instead of being converted.
  EXPECT_FALSE(base::DecodeJson<Candidate>(R"({"lapId":5})"));
}

TEST(CandidateTest, ALapFitsAKeyUnlessItsListingNamesAnotherSimOrTrack) {
  const Key key{3, 67, 1};
  struct Case {
    const char* listed;
    bool fits;
  };
  // A missing sim or track is no objection, but one mismatch is enough to refuse: sim 2 fails
  // against sim 3 even where track 1 matches.
  const Case cases[] = {
      {R"({"lapId":"a"})", true},
      {R"({"lapId":"a","simId":3,"trackId":1})", true},
      {R"({"lapId":"a","simId":3})", true},
      {R"({"lapId":"a","simId":2,"trackId":1})", false},
      {R"({"lapId":"a","simId":2})", false},
      {R"({"lapId":"a","simId":3,"trackId":9})", false},
      {R"({"lapId":"a","trackId":9})", false},
  };
  for (const auto& c : cases) {
    auto lap = base::DecodeJson<Candidate>(c.listed);
    ASSERT_TRUE(lap) << c.listed;
    EXPECT_EQ(lap->Fits(key), c.fits) << c.listed;
    // The names the listing gave go with the lap into overlays.json.
    EXPECT_EQ(base::DecodeJson<Candidate>(base::EncodeJson(*lap)).value_or(Candidate{}).Fits(key), c.fits) << c.listed;
  }
}

Candidate Listed(std::string id, double lap_time, std::int64_t race_week = 0, std::int64_t year = 0,
                 std::int64_t quarter = 0) {
  Candidate c;
  c.LapID = std::move(id);
  c.LapTime = lap_time;
  // A race week of 0 leaves the lap without a week, and a year of 0 leaves the week without a
  // season.
  if (race_week) c.Week = Week{"", race_week, year ? std::optional(Season{year, quarter, ""}) : std::nullopt};
  return c;
}

TEST(PickTest, NearestWeekThenFastestPositiveTime) {
  RacingWeek now{{2026, 2, "S2"}, 6, 12};
  struct Case {
    std::vector<Candidate> laps;
    std::optional<std::string> picked;
  };
  auto own = Listed("mine", 1);
  own.Source = "ownLap";
  // Weeks 9 and 3 both lie 3 weeks from week 6, so "far" beats "near" on time, and "noweek" loses
  // despite being fastest. An equal time keeps the earlier lap. "lastyear" is 1 + 4 * 12 = 49
  // weeks away, "thisyear" only 5.
  const Case cases[] = {
      {{}, std::nullopt},
      {{own}, std::nullopt},
      {{Listed("noweek", 80), Listed("far", 95, 9), Listed("near", 99, 3)}, "far"},
      {{Listed("a", 95, 9), Listed("b", 90, 3)}, "b"},
      {{Listed("zero", 0, 9), Listed("slow", 95, 9), Listed("fast", 94, 3)}, "fast"},
      {{Listed("first", 90, 9), Listed("tie", 90, 3)}, "first"},
      {{Listed("none", 0), Listed("nan", std::nan(""))}, "none"},
      {{Listed("lastyear", 90, 5, 2025, 2), Listed("thisyear", 99, 1, 2026, 2)}, "thisyear"},
  };
  for (const auto& c : cases) {
    auto got = PickDatapackLap(c.laps, now);
    EXPECT_EQ(got ? std::optional(got->LapID) : std::nullopt, c.picked);
  }
  // Week 13 of Q4 last year against week 1 of Q1 with the season length unknown.
  RacingWeek january{{2026, 1, ""}, 1, 0};
  // With the length unknown a season counts 13 weeks: 13 - 1 = 12, less one season of 13, is -1,
  // so 1 week away.
  EXPECT_EQ(WeeksAway(Listed("x", 1, 13, 2025, 4), january), 1);
  EXPECT_EQ(WeeksAway(Listed("x", 1, 13), std::nullopt), std::nullopt);
  // Year times four overflows here, which has to give no distance instead of a wrapped one.
  EXPECT_EQ(WeeksAway(Listed("x", 1, 13, INT64_MAX, 4), january), std::nullopt);
}

}  // namespace
}  // namespace kivo::reference
