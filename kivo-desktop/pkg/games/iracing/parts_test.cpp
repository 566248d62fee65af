// The adapter's small parts: the lap state machine, the session-info texts
// (track length, weather, in-sim date), the replay seek, path checks.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/games/iracing/attachments.h"
#include "pkg/games/iracing/car_states.h"
#include "pkg/games/iracing/channel_vars.h"
#include "pkg/games/iracing/recorder.h"
#include "pkg/games/iracing/replay.h"
#include "pkg/games/iracing/session_details.h"

namespace kivo::iracing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// From 0.99 to 0.01 the car covers 0.02 of a lap, half of it before the line. The crossing is
// therefore put at 100.05, halfway between the samples, and at 100.1 the new lap is already 0.05 s
// old.
TEST(CarStatesTest, ALineCrossingSplitsBetweenTheTwoSamples) {
  CarStates states;
  EXPECT_EQ(states.Next(100.0, 0.99, 3, 0).Bits, 0u);
  CarStep step = states.Next(100.1, 0.01, 3, 0);
  EXPECT_EQ(step.Bits & kCarLapSplit, kCarLapSplit);
  EXPECT_NEAR(step.LapTime, 0.05, 1e-4);
}

// Without the constructor's flag the time already spent on the first lap is unknown, so the lap
// time is NaN, not a count from the first sample.
TEST(CarStatesTest, NoLapTimeBeforeTheFirstSplitLive) {
  CarStates states;
  EXPECT_TRUE(std::isnan(states.Next(10, 0.5, 3, 0).LapTime));
  EXPECT_TRUE(std::isnan(states.Next(11, 0.6, 3, 0).LapTime));
}

// A fall to 0.01 is a line crossing only when it comes from close to the line: 0.99 above is close
// enough, 0.97 is not. Other jumps back must not end a lap.
TEST(CarStatesTest, AJumpFromBelowTheThresholdDoesNotSplit) {
  CarStates states;
  states.Next(1, 0.97, 3, 0);
  EXPECT_EQ(states.Next(2, 0.01, 3, 0).Bits & kCarLapSplit, 0u);
}

// Surface 1 is the pit stall here and 3 is not. Entering the stall ends the lap, but staying there
// must not end it again on each sample.
TEST(CarStatesTest, ThePitStallSplitsOnceOnEntry) {
  CarStates states;
  states.Next(1, 0.5, 3, 0);
  CarStep entry = states.Next(2, 0.6, 1, 0);
  EXPECT_EQ(entry.Bits, kCarLapSplit | kCarInPitStall);
  EXPECT_EQ(states.Next(3, 0.6, 1, 0).Bits, kCarInPitStall);
  // The lap runs from the sample that entered the stall, at 2, so at 4 it is 2 s old.
  EXPECT_DOUBLE_EQ(states.Next(4, 0.6, 1, 0).LapTime, 2);
  states.Next(5, 0.99, 3, 0);
  // The split on entry doesn't use up the next one: the line crossing after leaving the stall
  // splits as usual.
  EXPECT_EQ(states.Next(6, 0.005, 3, 0).Bits & kCarLapSplit, kCarLapSplit);
}

// The same two samples, surface -1 and then the stall, give a split or not depending on the
// constructor's flag. With the flag set, the first sample already starts a lap, at time 1, and
// appearing in the stall at time 2 leaves that lap running with 1 s on it.
TEST(CarStatesTest, ACarAppearingInItsStallDependsOnFirstStartsLap) {
  CarStates live;
  live.Next(1, 0.1, -1, 0);
  EXPECT_EQ(live.Next(2, 0.1, 1, 0).Bits & kCarLapSplit, kCarLapSplit);

  CarStates recorded(true);
  EXPECT_DOUBLE_EQ(recorded.Next(1, 0.1, -1, 0).LapTime, 0);
  CarStep step = recorded.Next(2, 0.1, 1, 0);
  EXPECT_EQ(step.Bits & kCarLapSplit, 0u);
  EXPECT_DOUBLE_EQ(step.LapTime, 1);
}

// With the flag set, a lap starts at the first sample, so 12 gives 12 - 10 = 2. Going back to 5
// drops that start and makes 5 the new first sample, hence 0 and not a negative time.
TEST(CarStatesTest, TimeGoingBackStartsAgain) {
  CarStates states(true);
  states.Next(10, 0.5, 3, 0);
  EXPECT_DOUBLE_EQ(states.Next(12, 0.6, 3, 0).LapTime, 2);
  EXPECT_DOUBLE_EQ(states.Next(5, 0.6, 3, 0).LapTime, 0);
}

// The incident value is a code, not a count: 9 sets no bit although 8 does. 0x104 gives the same
// as 4, so the extra high bit must not hide the code below it, and NaN sets nothing.
TEST(CarStatesTest, IncidentCodesSetTheirBits) {
  struct Case {
    double incidents;
    std::uint32_t bits;
  };
  for (const Case& c : {Case{0, 0}, Case{2, kCarOffTrack}, Case{3, kCarOffTrack}, Case{4, kCarContact},
                        Case{8, kCarContact}, Case{9, 0}, Case{0x104, kCarContact}, Case{kNaN, 0}}) {
    // A new state for each case, so no bit can come from the case before; distance and surface are
    // NaN to keep lap and stall bits out of the result.
    CarStates states;
    EXPECT_EQ(states.Next(1, kNaN, kNaN, c.incidents).Bits, c.bits) << c.incidents;
  }
}

TEST(ChannelVarsTest, TransformsAndTheTable) {
  // Pins the size of the table, so adding or removing a row has to be matched here.
  EXPECT_EQ(ChannelVars().size(), 65u);
  // Distances just outside the lap wrap into it: 1.003 is 0.003 of the next lap, and -0.002 is
  // 0.998 of the one before.
  EXPECT_NEAR(Apply(Transform::kLapDistPct, 1.003), 0.003, 1e-9);
  EXPECT_NEAR(Apply(Transform::kLapDistPct, -0.002), 0.998, 1e-9);
  // Only bit 0x10 decides; the other bits set beside it make no difference. A missing value stays
  // NaN, so it can't pass for a limiter that is off.
  EXPECT_EQ(Apply(Transform::kPitLimiterOn, 0x10 | 0x1), 1);
  EXPECT_EQ(Apply(Transform::kPitLimiterOn, 0x20), 0);
  EXPECT_TRUE(std::isnan(Apply(Transform::kPitLimiterOn, kNaN)));
  // LiveService::ReadFrame sets these two channels from the lap state after it has gone through
  // the table, so a row for either would be a second source for the same channel.
  for (const ChannelVar& row : ChannelVars()) {
    EXPECT_NE(row.Channel, channels::kLapTime);
    EXPECT_NE(row.Channel, channels::kCarState);
  }
}

// A mile is 1609.344 m, so 3 mi makes 4828.032. A bare number counts as kilometres, the unit may
// be in capitals, and a text that can't be read or a negative length gives 0.
TEST(ChannelVarsTest, TrackLengths) {
  struct Case {
    std::string_view text;
    float metres;
  };
  for (const Case& c : {Case{"5.2 km", 5200}, Case{"3 mi", 4828.032f}, Case{"950 m", 950}, Case{"5.2", 5200},
                        Case{"2.5 KM", 2500}, Case{"long", 0}, Case{"-1 km", 0}, Case{"", 0}}) {
    EXPECT_FLOAT_EQ(ParseTrackLength(c.text), c.metres) << c.text;
  }
}

// Infinity is dropped like a field that was never filled in, and when no field is left there are
// no constants at all, not an empty set.
TEST(ChannelVarsTest, CarConstantsKeepFiniteFieldsOnly) {
  irsdk::DriverInfo driver;
  EXPECT_FALSE(CarConstants(driver).has_value());
  driver.DriverCar.DriverCarRedLine = 12000;
  driver.DriverCar.DriverCarIdleRPM = std::numeric_limits<double>::infinity();
  driver.DriverCar.DriverCarGearNumForward = 8;
  auto constants = CarConstants(driver);
  ASSERT_TRUE(constants.has_value());
  EXPECT_EQ(*constants, (live::Constants{{"rpmRedline", 12000}, {"forwardGears", 8}}));
}

// Texts that all parse, as a base for the weather tests, which change the one field they are
// about.
irsdk::SetupOptions Weather() {
  irsdk::SetupOptions options;
  options.WeatherType = "Specified / Dynamic Sky";
  options.Skies = "Partly Cloudy";
  options.WindDirection = "SE";
  options.WeatherTemp = "25.3 C";
  options.WindSpeed = "18.0 km/h";
  options.RelativeHumidity = "55 %";
  options.FogLevel = "0 %";
  return options;
}

// The texts are turned into base units: SE is 135 degrees or 3π/4, 18 km/h divided by 3.6 is 5
// m/s, and 55 % is 0.55.
TEST(SessionWeatherTest, ReadsTheTextsByTheTables) {
  base::CapturingLogger logger;
  channels::SessionWeather weather = SessionWeather(0, 1, "moderate usage", &logger, Weather());
  EXPECT_EQ(weather.WeatherType, channels::WeatherType::kSpecifiedDynamicSky);
  EXPECT_EQ(weather.TrackCleanup, channels::OffOn::kOff);
  EXPECT_EQ(weather.DynamicTrack, channels::OffOn::kOn);
  EXPECT_EQ(weather.Rubber, channels::Rubber::kModerateUsage);
  EXPECT_EQ(weather.Skies, channels::SessionSkies::kPartlyCloudy);
  EXPECT_FLOAT_EQ(weather.WindDir, static_cast<float>(3 * std::numbers::pi / 4));
  EXPECT_FLOAT_EQ(weather.AirTemp, 25.3f);
  EXPECT_FLOAT_EQ(weather.WindVel, 5.0f);
  EXPECT_FLOAT_EQ(weather.RelativeHumidity, 0.55f);
  EXPECT_FLOAT_EQ(weather.FogLevel, 0);
  // An empty log shows that each text was found in its table, as an unknown one would have been
  // reported.
  EXPECT_TRUE(logger.Records().empty());
}

// Missing and unknown are told apart: no cleanup value and an empty rubber text stay silent, while
// a 3 for the dynamic track and the unit kph each give a warning. That is why exactly two are
// expected, in the order the fields are read.
TEST(SessionWeatherTest, UnknownTextsAreReportedAndLeftEmpty) {
  base::CapturingLogger logger;
  irsdk::SetupOptions options = Weather();
  options.WindSpeed = "18.0 kph";
  channels::SessionWeather weather = SessionWeather(std::nullopt, 3, "", &logger, options);
  EXPECT_TRUE(std::isnan(weather.WindVel));
  EXPECT_EQ(weather.TrackCleanup, channels::OffOn::kUnknown);
  EXPECT_EQ(weather.DynamicTrack, channels::OffOn::kUnknown);
  auto warnings = logger.Find("iRacing session weather: a value not known yet");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(*base::FindAttr(warnings[0], "field"), base::AttrValue("TrackDynamicTrack"));
  EXPECT_EQ(*base::FindAttr(warnings[0], "value"), base::AttrValue("3"));
  EXPECT_EQ(*base::FindAttr(warnings[1], "field"), base::AttrValue("WindSpeed"));
  // A null logger changes only the reporting. The wind speed is NaN on both sides, so SameWeather
  // has to take two NaNs as equal, which a plain == would not.
  EXPECT_TRUE(SameWeather(SessionWeather(std::nullopt, 3, "", nullptr, options), weather));
}

// The options still hold readable sky, wind and temperature texts, but with this weather type they
// must not be passed on as if they described the session.
TEST(SessionWeatherTest, GeneratedWeatherLeavesTheMeasuredValuesEmpty) {
  irsdk::SetupOptions options = Weather();
  options.WeatherType = "Realistic";
  channels::SessionWeather weather = SessionWeather(1, 1, "", nullptr, options);
  EXPECT_EQ(weather.WeatherType, channels::WeatherType::kRealistic);
  EXPECT_EQ(weather.Skies, channels::SessionSkies::kUnknown);
  for (float value : {weather.AirTemp, weather.WindVel, weather.WindDir, weather.RelativeHumidity, weather.FogLevel}) {
    EXPECT_TRUE(std::isnan(value));
  }
}

// 12 am is hour 0 and 12 pm hour 12, so 12:15 pm is the day's start plus 44100 s. Capital PM, a
// month of one digit and the 30th of February are refused, and 0 stands for no date.
TEST(SimDateTest, ReadsTheTwelveHourClockAsUtc) {
  struct Case {
    std::string date, time;
    std::int64_t unix;
  };
  for (const Case& c : {Case{"2024-05-18", "2:30 pm", 1716042600}, Case{"2024-05-18", "12:00 am", 1715990400},
                        Case{"2024-05-18", "12:15 pm", 1716034500}, Case{"2024-05-18", "2:30 PM", 0},
                        Case{"2024-5-18", "2:30 pm", 0}, Case{"2024-02-30", "1:00 am", 0}, Case{"", "", 0}}) {
    irsdk::SetupOptions options;
    options.Date = c.date;
    options.TimeOfDay = c.time;
    EXPECT_EQ(SimDate(options), c.unix) << c.date << " " << c.time;
  }
}

// A local key is the UTC time at which it was made, and it stays while the clock moves on. After
// NewLocal the next one bears the later time, 14:31:40; a subsession id takes the place of both.
TEST(SessionKeysTest, SubsessionOrOneLocalKeyUntilRenewed) {
  base::FakeClock clock;
  clock.SetWallTime(base::WallTime(std::chrono::seconds(1716042645)));
  SessionKeys keys(clock);
  irsdk::SessionInfo info;
  EXPECT_EQ(keys.Key(info), "local-20240518-143045");
  clock.SetWallTime(base::WallTime(std::chrono::seconds(1716042700)));
  EXPECT_EQ(keys.Key(info), "local-20240518-143045");
  keys.NewLocal();
  EXPECT_EQ(keys.Key(info), "local-20240518-143140");
  info.WeekendInfo.SubSessionID = 70123456;
  EXPECT_EQ(keys.Key(info), "70123456");
}

// A run of the program as far as its session keys go: it sees the sim's
// session at `session_time` and takes its key.
struct KeyRun {
  const char* what;
  double session_time;
  double unique_id;
  std::int64_t car_id;
  std::string key;
};

TEST(SessionKeysTest, TheProgramStartedAgainInTheSimsSessionTakesItsKeyAgain) {
  // The sim's own session info and ids, from its live memory.
  auto sdk = irsdk::IRSDK::New();
  ASSERT_TRUE(sdk->ConnectFromFile(KIVO_FIXTURES_DIR "/iracing/monza-w13-memory.bin").has_value());
  ASSERT_TRUE(sdk->FreezeVarBuffer().has_value());
  // Ten minutes on from the sim's session time there, so that a restarted
  // session's times (a minute less) are times of a session that began later.
  const double now = sdk->GetFloat("SessionTime").value() + 600;
  const double id = sdk->GetFloat("SessionUniqueID").value();
  SessionInfoReader reader(*sdk);
  auto real = reader.Get();
  ASSERT_TRUE(real.has_value()) << real.error().message();
  ASSERT_EQ((*real)->WeekendInfo.SubSessionID, 0) << "an offline session";
  const std::int64_t car = PlayerDriver(**real)->CarID;

  base::testing::ScratchDir dir("kivo-session-keys");
  const auto kept = dir.path() / "session-key.json";
  base::FakeClock clock;
  std::int64_t start = 1716042645;
  // The clock moves 60 s a run, so a new key shows which run made it. The third run is 120 s after
  // 14:30:45 and makes 143245; the fourth is a minute on in both clock and session time, so it is
  // the same session and takes that key again.
  const KeyRun runs[] = {
      {"the first start", now, id, car, "local-20240518-143045"},
      {"started again later in the session", now + 600, id, car, "local-20240518-143045"},
      {"started again, the sim's session restarted", now - 60, id, car, "local-20240518-143245"},
      {"in the restarted session again", now, id, car, "local-20240518-143245"},
      {"another session of the sim", now + 60, id + 1, car, "local-20240518-143445"},
      {"another car", now + 120, id + 1, car + 1, "local-20240518-143545"},
  };
  // Works on a copy and changes only the player's own entry, the one whose CarIdx is DriverCarIdx.
  auto with_car = [&](std::int64_t car_id) {
    irsdk::SessionInfo info = **real;
    for (irsdk::Driver& d : info.DriverInfo.Drivers) {
      if (d.CarIdx == info.DriverInfo.DriverCarIdx) d.CarID = car_id;
    }
    return info;
  };
  for (const KeyRun& run : runs) {
    clock.SetWallTime(base::WallTime(std::chrono::seconds(start)));
    start += 60;
    // A new object on the same file plays the program starting again: only what the file holds can
    // carry the key over.
    SessionKeys keys(clock, kept);
    const irsdk::SessionInfo info = with_car(run.car_id);
    ASSERT_TRUE(keys.Resume(info, run.session_time, run.unique_id).has_value()) << run.what;
    EXPECT_EQ(keys.Key(info), run.key) << run.what;
    // Seen anew while the program runs: the key it has stays.
    ASSERT_TRUE(keys.Resume(info, run.session_time + 1, run.unique_id).has_value());
    EXPECT_EQ(keys.Key(info), run.key) << run.what;
  }

  // The sim restarted while the program was off, with the same ids; its
  // session has run past the time where the key was kept, yet it began a
  // minute after: it is another session.
  {
    const irsdk::SessionInfo info = with_car(car + 1);
    const double session_time = now + 180;
    // The loop has already moved start past the last run, so a minute less is when the last key
    // was made. Setting the clock to that time plus 60 s plus the session time puts the session's
    // beginning 60 s after the key.
    const std::int64_t made = start - 60;
    clock.SetWallTime(base::WallTime(std::chrono::seconds(made + 60 + static_cast<std::int64_t>(session_time))));
    SessionKeys keys(clock, kept);
    ASSERT_TRUE(keys.Resume(info, session_time, id + 1).has_value());
    EXPECT_NE(keys.Key(info), "local-20240518-143545");
    EXPECT_EQ(keys.Key(info), "local-" + UtcStamp(clock.WallNow()));
  }

  // The sim gone, its session ends: the next start makes a key of its own.
  SessionKeys gone(clock, kept);
  gone.Forget();
  EXPECT_FALSE(std::filesystem::exists(kept));
  // 355 s after 14:30:45, which is the 14:36:40 in the keys below.
  clock.SetWallTime(base::WallTime(std::chrono::seconds(1716043000)));
  SessionKeys after(clock, kept);
  ASSERT_TRUE(after.Resume(**real, now + 120, id + 1).has_value());
  EXPECT_EQ(after.Key(**real), "local-20240518-143640");

  // A file that isn't a kept key of this form is not taken.
  for (const std::string& text : std::vector<std::string>{"not json", R"({"key":"../x","session":"s","sessionTime":0})",
                                                          std::string(5000, ' ') + "{}"}) {
    // Written anew for each text, because the Resume of an earlier turn may have left a proper key
    // in the file.
    ASSERT_TRUE(base::WriteFileAtomic(kept, text, "session-key.json.tmp").has_value());
    SessionKeys keys(clock, kept);
    // A file that can't be used is no error: Resume succeeds and a new key is made. The clock
    // stands still, so it has the same stamp as the one above.
    ASSERT_TRUE(keys.Resume(**real, now, id).has_value());
    EXPECT_EQ(keys.Key(**real), "local-20240518-143640") << text;
  }
}

// Answers from values and fails for a name not in it, as for a variable the sim doesn't offer.
// Commands are written to sent in the order they come, so a test can check both their content and
// their order.
class FakeReplay final : public ReplaySdk {
 public:
  std::map<std::string, double, std::less<>> values;
  std::vector<std::string> sent;
  Result<double> GetFloat(std::string_view name) override {
    auto it = values.find(name);
    if (it == values.end()) return Fail("no " + std::string(name));
    return it->second;
  }
  Result<void> CamSwitchNum(std::string_view car_number, int group, int camera) override {
    sent.push_back(fmt::format("cam {} {} {}", car_number, group, camera));
    return {};
  }
  Result<void> ReplaySearchSessionTime(int session_num, std::int32_t ms) override {
    sent.push_back(fmt::format("search {} {}", session_num, ms));
    return {};
  }
};

// The list holds car 4 alone, so Player(4) finds its driver and Player(9) names a player who isn't
// listed. The number is text, and its leading zero has to survive into the camera command.
SessionInfoSource Player(std::int64_t car_idx) {
  auto info = std::make_shared<irsdk::SessionInfo>();
  info->DriverInfo.DriverCarIdx = car_idx;
  irsdk::Driver driver;
  driver.CarIdx = 4;
  driver.CarNumber = "07";
  info->DriverInfo.Drivers.push_back(driver);
  return [info]() -> Result<SessionInfoPtr> { return info; };
}

TEST(SeekReplayTest, SeeksAndPutsTheCameraOnThePlayer) {
  base::CapturingLogger logger;
  FakeReplay sdk;
  sdk.values = {{"IsReplayPlaying", 1}, {"CamCarIdx", 2}, {"CamGroupNumber", 3}, {"CamCameraNumber", 5}};
  // 12.3456 s is 12345.6 ms, which is rounded to 12346, not cut off. The camera keeps its group 3
  // and camera 5 and only changes cars.
  ASSERT_TRUE(SeekReplay(sdk, Player(4), logger, 1, 12.3456).has_value());
  EXPECT_EQ(sdk.sent, (std::vector<std::string>{"cam 07 3 5", "search 1 12346"}));

  sdk.sent.clear();
  // With the camera on the player's car already, only the search is sent.
  sdk.values["CamCarIdx"] = 4;
  ASSERT_TRUE(SeekReplay(sdk, Player(4), logger, 0, 0).has_value());
  EXPECT_EQ(sdk.sent, (std::vector<std::string>{"search 0 0"}));
  EXPECT_TRUE(logger.Records().empty());
}

TEST(SeekReplayTest, RefusalsSendNothing) {
  base::CapturingLogger logger;
  FakeReplay sdk;
  EXPECT_EQ(SeekReplay(sdk, Player(4), logger, 0, 1).error().message(), "iRacing isn't showing its replay");
  sdk.values = {{"IsReplayPlaying", 0}};
  EXPECT_EQ(SeekReplay(sdk, Player(4), logger, 0, 1).error().message(), "iRacing isn't showing its replay");
  sdk.values = {{"IsReplayPlaying", 1}};
  EXPECT_EQ(SeekReplay(sdk, Player(4), logger, 0, -0.5).error().message(), "session time -0.5 is out of range");
  // 3e6 s would be 3e9 ms, more than the 32-bit milliseconds of the search command can hold.
  EXPECT_EQ(SeekReplay(sdk, Player(4), logger, 0, 3e6).error().message(), "session time 3000000 is out of range");
  EXPECT_EQ(SeekReplay(sdk, Player(4), logger, 0, kNaN).error().message(), "session time nan is out of range");
  EXPECT_TRUE(sdk.sent.empty());
}

// The camera is secondary: when the player can't be found, the search still goes out and the call
// succeeds.
TEST(SeekReplayTest, AMissingPlayerOnlyWarns) {
  base::CapturingLogger logger;
  FakeReplay sdk;
  sdk.values = {{"IsReplayPlaying", 1}};
  ASSERT_TRUE(SeekReplay(sdk, Player(9), logger, 2, 1.5).has_value());
  EXPECT_EQ(sdk.sent, (std::vector<std::string>{"search 2 1500"}));
  auto warned = logger.Find("The replay camera couldn't be put on the player's car");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*base::FindAttr(warned[0], "error"), base::AttrValue("the session info doesn't list the player's car"));
}

TEST(PathTest, LocalPathsAndTelemetryNames) {
  EXPECT_TRUE(IsLocalPath("baseline.sto"));
  EXPECT_TRUE(IsLocalPath("race/baseline.sto"));
  // Refused are paths from the root, paths that climb out, Windows device names even with an
  // extension, backslashes and a leading dot segment.
  for (const char* path : {"", "/etc/passwd", "../x.sto", "a/../../x.sto", "CON", "com1.sto", "a\\b.sto", "./x"}) {
    EXPECT_FALSE(IsLocalPath(path)) << path;
  }
  EXPECT_EQ(TelemetryPath("C Users\\me\\telemetry\\a.ibt"), "C:Users\\me\\telemetry\\a.ibt");
  EXPECT_EQ(TelemetryPath("C:\\Users\\me\\a b.ibt"), "C:\\Users\\me\\a b.ibt");
  EXPECT_EQ(TelemetryPath("/tmp/telemetry/a b.ibt"), "/tmp/telemetry/a b.ibt");
  EXPECT_EQ(TelemetryPath(""), "");
}

}  // namespace
}  // namespace kivo::iracing
