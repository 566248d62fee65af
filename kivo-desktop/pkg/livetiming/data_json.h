// The JSON field tables of the live-timing records: every key, in field
// order, none left out when empty.
#pragma once

#include "pkg/base/record_json.h"
#include "pkg/livetiming/data.h"

namespace kivo::livetiming {

// Encoding and decoding both walk this one table, so a key written here is also the key looked for
// when reading. Each `f` call pairs a literal key with a member. The keys start with a capital,
// unlike those of the two records below, and have to stay so for existing JSON to decode.
template <class R, class F>
requires base::FieldsOf<R, Camera>
void VisitFields(R& r, F&& f) {
  f("Name", r.Name);
  f("Id", r.Id);
  f("SetId", r.SetId);
}

// One entry of `drivers`, and also the form of `pitOutDriver`. The order of the calls is the order
// of the keys in the output, and data_test.cpp checks it by position: `className1` must stay at
// index 23 of 84. A key added here shows up once per listed driver and once more for the pit-out
// driver, so the counts in data_test.cpp and delta_test.cpp change with it.
template <class R, class F>
requires base::FieldsOf<R, DriverData>
void VisitFields(R& r, F&& f) {
  // Needs more than 32 bits: the round-trip test stores 0x4000'0000'0000, which is 2 to the 46th,
  // and expects it back unchanged.
  f("flags", r.Flags);
  f("gain", r.Gain);
  f("carIdx", r.CarIdx);
  f("jokerLapsCompleted", r.JokerLapsCompleted);
  f("carName", r.CarName);
  f("carDisplayName", r.CarDisplayName);
  f("carId", r.CarId);
  f("name", r.Name);
  f("number", r.Number);
  f("uniqueNameIndex", r.UniqueNameIndex);
  f("teamName", r.TeamName);
  f("teamId", r.TeamId);
  f("multicarTeamName", r.MulticarTeamName);
  f("shortName", r.ShortName);
  f("initials", r.Initials);
  f("clubName", r.ClubName);
  f("homeTown", r.HomeTown);
  f("birthDate", r.BirthDate);
  f("header", r.Header);
  f("info", r.Info);
  f("pictureUrl", r.PictureUrl);
  f("numberUrl", r.NumberUrl);
  f("carUrl", r.CarUrl);
  f("className1", r.ClassName1);
  f("className2", r.ClassName2);
  f("className3", r.ClassName3);
  f("position", r.Position);
  f("startPosition", r.StartPosition);
  f("laps", r.Laps);
  f("lapsLed", r.LapsLed);
  // The state has a `bestLapTime` of its own as well as the one each driver carries. In the delta
  // form their paths keep them apart, as in "/bestLapTime" and "/drivers/0/bestLapTime".
  f("lastLapTime", r.LastLapTime);
  f("bestLapTime", r.BestLapTime);
  f("qualifyingLapTime", r.QualifyingLapTime);
  f("gap", r.Gap);
  f("interval", r.Interval);
  f("relative", r.Relative);
  f("highlight", r.Highlight);
  f("carColor", r.CarColor);
  f("carTextColor", r.CarTextColor);
  f("carColor1", r.CarColor1);
  f("carColor2", r.CarColor2);
  f("carColor3", r.CarColor3);
  f("wheelColor", r.WheelColor);
  f("carDesign", r.CarDesign);
  f("carSponsor1", r.CarSponsor1);
  f("carSponsor2", r.CarSponsor2);
  f("helmetColor1", r.HelmetColor1);
  f("helmetColor2", r.HelmetColor2);
  f("helmetColor3", r.HelmetColor3);
  f("helmetDesign", r.HelmetDesign);
  f("carNumberFontId", r.CarNumberFontId);
  f("carNumberStyle", r.CarNumberStyle);
  f("carNumberColor1", r.CarNumberColor1);
  f("carNumberColor2", r.CarNumberColor2);
  f("carNumberColor3", r.CarNumberColor3);
  f("classColor1", r.ClassColor1);
  f("classColor2", r.ClassColor2);
  f("classColor3", r.ClassColor3);
  f("classTextColor1", r.ClassTextColor1);
  f("classTextColor2", r.ClassTextColor2);
  f("classTextColor3", r.ClassTextColor3);
  f("multicarTeamBackgroundColor", r.MulticarTeamBackgroundColor);
  f("multicarTeamTextColor", r.MulticarTeamTextColor);
  f("pitCount", r.PitCount);
  f("lastPitLap", r.LastPitLap);
  f("lastPitTime", r.LastPitTime);
  f("lastPitLaneTime", r.LastPitLaneTime);
  f("topSpeed", r.TopSpeed);
  f("iRating", r.IRating);
  f("iRatingGain", r.IRatingGain);
  f("licenseString", r.LicenseString);
  f("userId", r.UserId);
  f("offtrackCount", r.OfftrackCount);
  // From here to `pitTimes` come the seven lists of a driver. An empty one is still written as [],
  // but it gives no operation in the delta form, where each element has a path of its own, such as
  // "/drivers/0/pitLaps/1".
  f("lastSectorTimes", r.LastSectorTimes);
  f("bestSectorTimes", r.BestSectorTimes);
  f("elapsedLapTimes", r.ElapsedLapTimes);
  f("startFinishLineTimes", r.StartFinishLineTimes);
  f("pitLaps", r.PitLaps);
  f("pitLaneTimes", r.PitLaneTimes);
  f("pitTimes", r.PitTimes);
  f("inSession", r.InSession);
  f("tireCompound", r.TireCompound);
  f("p2pCount", r.P2pCount);
  f("p2pStatus", r.P2pStatus);
}
// The whole state, 89 keys at the top level. No call passes `base::kOmitEmpty`, so a default state
// still has every key and a reader need not tell a missing key from an empty value. The
// live-timing client adds its component texts to the same JSON object after these keys, and a
// component key equal to one of them takes over that value.
template <class R, class F>
requires base::FieldsOf<R, FullData>
void VisitFields(R& r, F&& f) {
  f("user", r.User);
  f("serverVersion", r.ServerVersion);
  f("serverConnected", r.ServerConnected);
  f("category", r.Category);
  f("incidentLimit", r.IncidentLimit);
  f("subSessionId", r.SubSessionId);
  f("bestLapTime", r.BestLapTime);
  f("bestTopSpeed", r.BestTopSpeed);
  // Wider than 32 bits, as the tests send 4294967297 through it; `user` above, by contrast,
  // refuses 4294967296.
  f("sessionFlags", r.SessionFlags);
  f("sessionType", r.SessionType);
  f("sessionSubType", r.SessionSubType);
  f("sessionNum", r.SessionNum);
  f("sessionName", r.SessionName);
  f("sessionState", r.SessionState);
  f("sessionTime", r.SessionTime);
  f("sessionTimeElapsed", r.SessionTimeElapsed);
  f("sessionLaps", r.SessionLaps);
  f("sessionLapsElapsed", r.SessionLapsElapsed);
  f("waitingMessage", r.WaitingMessage);
  f("replayMode", r.ReplayMode);
  f("live", r.Live);
  f("trackId", r.TrackId);
  f("trackType", r.TrackType);
  f("trackDisplayName", r.TrackDisplayName);
  f("trackName", r.TrackName);
  f("trackCountry", r.TrackCountry);
  f("trackConfigurationName", r.TrackConfigurationName);
  f("trackCity", r.TrackCity);
  f("trackAltitude", r.TrackAltitude);
  f("trackLongitude", r.TrackLongitude);
  f("trackLatitude", r.TrackLatitude);
  f("trackLength", r.TrackLength);
  f("trackPitSpeedLimit", r.TrackPitSpeedLimit);
  f("trackSurfaceTemperature", r.TrackSurfaceTemperature);
  f("trackAirTemperature", r.TrackAirTemperature);
  f("trackAirPressure", r.TrackAirPressure);
  f("trackRelativeHumidity", r.TrackRelativeHumidity);
  f("trackWindVelocity", r.TrackWindVelocity);
  f("trackWindDirection", r.TrackWindDirection);
  f("trackSkies", r.TrackSkies);
  f("trackFogLevel", r.TrackFogLevel);
  f("startingGrid", r.StartingGrid);
  f("isInGarage", r.IsInGarage);
  f("driverMarker", r.DriverMarker);
  f("rpm", r.Rpm);
  f("gear", r.Gear);
  f("steering", r.Steering);
  // Signed and wider than 32 bits: -5000000000 has to survive a round trip.
  f("carLeftRight", r.CarLeftRight);
  f("speed", r.Speed);
  f("redlineRpm", r.RedlineRpm);
  f("firstShiftLightRpm", r.FirstShiftLightRpm);
  f("lastShiftLightRpm", r.LastShiftLightRpm);
  f("shiftRpm", r.ShiftRpm);
  f("blinkRpm", r.BlinkRpm);
  f("idleRpm", r.IdleRpm);
  f("radioTransmitCarIdx", r.RadioTransmitCarIdx);
  // The one top-level list of plain numbers. Its elements get paths such as "/sectorBoundaries/0"
  // in the delta form.
  f("sectorBoundaries", r.SectorBoundaries);
  f("throttle", r.Throttle);
  f("brake", r.Brake);
  f("clutch", r.Clutch);
  f("driverPitPct", r.DriverPitPct);
  f("fuelLevel", r.FuelLevel);
  f("fuelPerLap", r.FuelPerLap);
  f("fuelPerSecond", r.FuelPerSecond);
  f("fuelAveragePerLap", r.FuelAveragePerLap);
  f("fuelAveragePerSecond", r.FuelAveragePerSecond);
  f("fuelAccurate", r.FuelAccurate);
  f("fuelAverageAccurate", r.FuelAverageAccurate);
  f("date", r.Date);
  f("sessionTimeOfDay", r.SessionTimeOfDay);
  f("teamRacing", r.TeamRacing);
  f("seriesId", r.SeriesId);
  f("seasonId", r.SeasonId);
  f("leagueId", r.LeagueId);
  f("raceWeek", r.RaceWeek);
  f("cautionCount", r.CautionCount);
  f("cameraState", r.CameraState);
  f("webServerPort", r.WebServerPort);
  // From here to `championshipStandings`, each tag and each value beside it is a single number or
  // text to the delta form. Each therefore travels as one operation, however much it holds.
  f("styleOverridesTag", r.StyleOverridesTag);
  f("styleOverrides", r.StyleOverrides);
  f("pluginsTag", r.PluginsTag);
  f("plugins", r.Plugins);
  f("weekendResultsTag", r.WeekendResultsTag);
  f("weekendResults", r.WeekendResults);
  // The key is spelt as peers read it.
  f("championsipStandingsTag", r.ChampionshipStandingsTag);
  // This key has the full spelling while its tag does not, so neither key can be built from the
  // other.
  f("championshipStandings", r.ChampionshipStandings);
  f("iracingDataFolder", r.IracingDataFolder);
  // Each element is written with the full driver table above, so the size of the JSON grows by 84
  // keys per driver.
  f("drivers", r.Drivers);
  // A single nested driver rather than a list entry. It is written with its 84 keys even in a
  // default state, which is why its delta paths, such as "/pitOutDriver/name", have no index.
  f("pitOutDriver", r.PitOutDriver);
}
}  // namespace kivo::livetiming
