// Field lists of the session-info records, in record order: one visitor
// call per YAML key, so decoding and JSON output (base/record_json.h) read
// the same table. The
// keys of WeekendSetup, SetupOptions and DriverCar stand at their parent's
// level and are listed there.
#pragma once

#include "pkg/base/record_json.h"
#include "pkg/irsdk/session_info.h"

namespace kivo::irsdk {

// The overloads in this header share one signature, and the requires clause picks the one for the
// record type of R. The record is taken by reference, so f receives the members themselves and can
// write to them when R is not const. f is called by name and never moved from, so state it keeps
// carries over from key to key. It must accept the type of every member listed, and a member left
// out of the list is not shown to it.
template <class R, class F>
requires base::FieldsOf<R, WeekendOptions>
void VisitFields(R& r, F&& f) {
  f("NumStarters", r.NumStarters);
  f("StartingGrid", r.StartingGrid);
  f("QualifyScoring", r.QualifyScoring);
  f("CourseCautions", r.CourseCautions);
  f("StandingStart", r.StandingStart);
  f("ShortParadeLap", r.ShortParadeLap);
  f("Restarts", r.Restarts);
  // The nine keys from here to Date live in the nested SetupOptions but get no level of their own,
  // so a decoder finds WeatherType beside Restarts and not under a SetupOptions key.
  f("WeatherType", r.SetupOptions.WeatherType);
  f("Skies", r.SetupOptions.Skies);
  f("WindDirection", r.SetupOptions.WindDirection);
  f("WindSpeed", r.SetupOptions.WindSpeed);
  f("WeatherTemp", r.SetupOptions.WeatherTemp);
  f("RelativeHumidity", r.SetupOptions.RelativeHumidity);
  f("FogLevel", r.SetupOptions.FogLevel);
  f("TimeOfDay", r.SetupOptions.TimeOfDay);
  f("Date", r.SetupOptions.Date);
  f("EarthRotationSpeedupFactor", r.EarthRotationSpeedupFactor);
  f("Unofficial", r.Unofficial);
  f("CommercialMode", r.CommercialMode);
  f("NightMode", r.NightMode);
  f("IsFixedSetup", r.IsFixedSetup);
  f("StrictLapsChecking", r.StrictLapsChecking);
  f("HasOpenRegistration", r.HasOpenRegistration);
  f("HardcoreLevel", r.HardcoreLevel);
  f("NumJokerLaps", r.NumJokerLaps);
  f("IncidentLimit", r.IncidentLimit);
  f("FastRepairsLimit", r.FastRepairsLimit);
  f("GreenWhiteCheckeredLimit", r.GreenWhiteCheckeredLimit);
}

// Even with a single key the record keeps its own level, so TelemetryDiskFile is not merged into
// the keys of WeekendInfo.
template <class R, class F>
requires base::FieldsOf<R, TelemetryOptions>
void VisitFields(R& r, F&& f) { f("TelemetryDiskFile", r.TelemetryDiskFile); }

template <class R, class F>
requires base::FieldsOf<R, WeekendInfo>
void VisitFields(R& r, F&& f) {
  f("TrackName", r.TrackName);
  f("TrackID", r.TrackID);
  f("TrackLength", r.TrackLength);
  f("TrackDisplayName", r.TrackDisplayName);
  f("TrackDisplayShortName", r.TrackDisplayShortName);
  f("TrackConfigName", r.TrackConfigName);
  f("TrackCity", r.TrackCity);
  f("TrackCountry", r.TrackCountry);
  f("TrackAltitude", r.TrackAltitude);
  f("TrackLatitude", r.TrackLatitude);
  f("TrackLongitude", r.TrackLongitude);
  f("TrackNorthOffset", r.TrackNorthOffset);
  f("TrackNumTurns", r.TrackNumTurns);
  f("TrackPitSpeedLimit", r.TrackPitSpeedLimit);
  f("TrackType", r.TrackType);
  f("TrackDirection", r.TrackDirection);
  f("TrackWeatherType", r.TrackWeatherType);
  f("TrackSkies", r.TrackSkies);
  f("TrackSurfaceTemp", r.TrackSurfaceTemp);
  f("TrackAirTemp", r.TrackAirTemp);
  f("TrackAirPressure", r.TrackAirPressure);
  f("TrackWindVel", r.TrackWindVel);
  f("TrackWindDir", r.TrackWindDir);
  f("TrackRelativeHumidity", r.TrackRelativeHumidity);
  f("TrackFogLevel", r.TrackFogLevel);
  // These two keys are the ones stored in WeekendSetup. Direct members share the Track prefix, so
  // the key alone does not show where its value is kept.
  f("TrackCleanup", r.WeekendSetup.TrackCleanup);
  f("TrackDynamicTrack", r.WeekendSetup.TrackDynamicTrack);
  f("TrackVersion", r.TrackVersion);
  f("SeriesID", r.SeriesID);
  f("SeasonID", r.SeasonID);
  f("SessionID", r.SessionID);
  f("SubSessionID", r.SubSessionID);
  f("LeagueID", r.LeagueID);
  f("Official", r.Official);
  f("RaceWeek", r.RaceWeek);
  f("EventType", r.EventType);
  f("Category", r.Category);
  f("SimMode", r.SimMode);
  f("TeamRacing", r.TeamRacing);
  f("MinDrivers", r.MinDrivers);
  f("MaxDrivers", r.MaxDrivers);
  f("DCRuleSet", r.DCRuleSet);
  f("QualifierMustStartRace", r.QualifierMustStartRace);
  f("NumCarClasses", r.NumCarClasses);
  f("NumCarTypes", r.NumCarTypes);
  f("HeatRacing", r.HeatRacing);
  f("BuildType", r.BuildType);
  f("BuildTarget", r.BuildTarget);
  f("BuildVersion", r.BuildVersion);
  // Unlike WeekendSetup above, this nested record is handed over whole under one key. The function
  // does not descend into it, so a visitor that wants NumStarters has to call VisitFields on the
  // record it receives.
  f("WeekendOptions", r.WeekendOptions);
  f("TelemetryOptions", r.TelemetryOptions);
}

// The record and one of its members are both named FastestLap; the key of that name below refers
// to the member.
template <class R, class F>
requires base::FieldsOf<R, FastestLap>
void VisitFields(R& r, F&& f) {
  f("CarIdx", r.CarIdx);
  f("FastestLap", r.FastestLap);
  f("FastestTime", r.FastestTime);
}

template <class R, class F>
requires base::FieldsOf<R, Session>
void VisitFields(R& r, F&& f) {
  f("SessionNum", r.SessionNum);
  f("SessionLaps", r.SessionLaps);
  f("SessionTime", r.SessionTime);
  f("SessionNumLapsToAvg", r.SessionNumLapsToAvg);
  f("SessionType", r.SessionType);
  f("SessionTrackRubberState", r.SessionTrackRubberState);
  f("SessionName", r.SessionName);
  f("SessionSubType", r.SessionSubType);
  f("SessionSkipped", r.SessionSkipped);
  f("SessionRunGroupsUsed", r.SessionRunGroupsUsed);
  // The keys from here on share the Results prefix, yet they are direct members of Session and
  // stand on the same level as SessionNum.
  f("ResultsPositions", r.ResultsPositions);
  f("ResultsFastestLap", r.ResultsFastestLap);
  f("ResultsAverageLapTime", r.ResultsAverageLapTime);
  f("ResultsNumCautionFlags", r.ResultsNumCautionFlags);
  f("ResultsNumCautionLaps", r.ResultsNumCautionLaps);
  f("ResultsNumLeadChanges", r.ResultsNumLeadChanges);
  f("ResultsLapsComplete", r.ResultsLapsComplete);
  f("ResultsOfficial", r.ResultsOfficial);
}

template <class R, class F>
requires base::FieldsOf<R, SessionList>
void VisitFields(R& r, F&& f) { f("Sessions", r.Sessions); }

template <class R, class F>
requires base::FieldsOf<R, Camera>
void VisitFields(R& r, F&& f) {
  f("CameraNum", r.CameraNum);
  f("CameraName", r.CameraName);
}

template <class R, class F>
requires base::FieldsOf<R, CameraGroup>
void VisitFields(R& r, F&& f) {
  f("GroupNum", r.GroupNum);
  f("GroupName", r.GroupName);
  // Calls follow record order, so a visitor that writes as it goes must finish the nested Cameras
  // value before it gets IsScenic.
  f("Cameras", r.Cameras);
  f("IsScenic", r.IsScenic);
}

template <class R, class F>
requires base::FieldsOf<R, CameraInfo>
void VisitFields(R& r, F&& f) { f("Groups", r.Groups); }

template <class R, class F>
requires base::FieldsOf<R, Frequency>
void VisitFields(R& r, F&& f) {
  f("FrequencyNum", r.FrequencyNum);
  f("FrequencyName", r.FrequencyName);
  f("Priority", r.Priority);
  f("CarIdx", r.CarIdx);
  f("EntryIdx", r.EntryIdx);
  f("ClubID", r.ClubID);
  f("CanScan", r.CanScan);
  f("CanSquawk", r.CanSquawk);
  f("Muted", r.Muted);
  f("IsMutable", r.IsMutable);
  f("IsDeletable", r.IsDeletable);
}

template <class R, class F>
requires base::FieldsOf<R, Radio>
void VisitFields(R& r, F&& f) {
  f("RadioNum", r.RadioNum);
  f("HopCount", r.HopCount);
  // NumFrequencies and Frequencies are passed separately and nothing here compares them, so a
  // visitor cannot take the number as the length of the list.
  f("NumFrequencies", r.NumFrequencies);
  f("TunedToFrequencyNum", r.TunedToFrequencyNum);
  f("ScanningIsOn", r.ScanningIsOn);
  f("Frequencies", r.Frequencies);
}

template <class R, class F>
requires base::FieldsOf<R, RadioInfo>
void VisitFields(R& r, F&& f) {
  f("SelectedRadioNum", r.SelectedRadioNum);
  f("Radios", r.Radios);
}

// CarIdx is also a key of FastestLap and Frequency. Keys are unique only within one record, so a
// visitor that gathers values from several records has to keep them apart by record.
template <class R, class F>
requires base::FieldsOf<R, Driver>
void VisitFields(R& r, F&& f) {
  f("CarIdx", r.CarIdx);
  f("UserName", r.UserName);
  f("AbbrevName", r.AbbrevName);
  f("Initials", r.Initials);
  f("UserID", r.UserID);
  f("TeamID", r.TeamID);
  f("TeamName", r.TeamName);
  f("CarNumber", r.CarNumber);
  f("CarNumberRaw", r.CarNumberRaw);
  f("CarPath", r.CarPath);
  f("CarClassID", r.CarClassID);
  f("CarID", r.CarID);
  f("CarIsPaceCar", r.CarIsPaceCar);
  f("CarIsAI", r.CarIsAI);
  f("CarScreenName", r.CarScreenName);
  f("CarScreenNameShort", r.CarScreenNameShort);
  f("CarClassShortName", r.CarClassShortName);
  f("CarClassRelSpeed", r.CarClassRelSpeed);
  f("CarClassLicenseLevel", r.CarClassLicenseLevel);
  f("CarClassMaxFuelPct", r.CarClassMaxFuelPct);
  f("CarClassWeightPenalty", r.CarClassWeightPenalty);
  f("CarClassPowerAdjust", r.CarClassPowerAdjust);
  f("CarClassDryTireSetLimit", r.CarClassDryTireSetLimit);
  f("CarClassColor", r.CarClassColor);
  f("CarClassEstLapTime", r.CarClassEstLapTime);
  f("IRating", r.IRating);
  f("LicLevel", r.LicLevel);
  f("LicSubLevel", r.LicSubLevel);
  f("LicString", r.LicString);
  f("LicColor", r.LicColor);
  f("IsSpectator", r.IsSpectator);
  f("CarDesignStr", r.CarDesignStr);
  f("HelmetDesignStr", r.HelmetDesignStr);
  f("SuitDesignStr", r.SuitDesignStr);
  f("CarNumberDesignStr", r.CarNumberDesignStr);
  // The literal is what a visitor sees, while the member name exists only in C++. Renaming the
  // member alone changes neither decoding nor output; changing the literal changes both.
  f("CarSponsor_1", r.CarSponsor_1);
  f("CarSponsor_2", r.CarSponsor_2);
  f("CurDriverIncidentCount", r.CurDriverIncidentCount);
  f("TeamIncidentCount", r.TeamIncidentCount);
}

template <class R, class F>
requires base::FieldsOf<R, DriverInfo>
void VisitFields(R& r, F&& f) {
  f("DriverCarIdx", r.DriverCarIdx);
  f("DriverUserID", r.DriverUserID);
  f("PaceCarIdx", r.PaceCarIdx);
  f("DriverHeadPosX", r.DriverHeadPosX);
  f("DriverHeadPosY", r.DriverHeadPosY);
  f("DriverHeadPosZ", r.DriverHeadPosZ);
  // The ten keys from here to DriverCarSLBlinkRPM are stored in the nested DriverCar but passed at
  // this level: DriverCarRedLine, for example, is read from r.DriverCar and stands beside
  // DriverUserID.
  f("DriverCarIdleRPM", r.DriverCar.DriverCarIdleRPM);
  f("DriverCarRedLine", r.DriverCar.DriverCarRedLine);
  f("DriverCarFuelKgPerLtr", r.DriverCar.DriverCarFuelKgPerLtr);
  f("DriverCarFuelMaxLtr", r.DriverCar.DriverCarFuelMaxLtr);
  f("DriverCarMaxFuelPct", r.DriverCar.DriverCarMaxFuelPct);
  f("DriverCarGearNumForward", r.DriverCar.DriverCarGearNumForward);
  f("DriverCarSLFirstRPM", r.DriverCar.DriverCarSLFirstRPM);
  f("DriverCarSLShiftRPM", r.DriverCar.DriverCarSLShiftRPM);
  f("DriverCarSLLastRPM", r.DriverCar.DriverCarSLLastRPM);
  f("DriverCarSLBlinkRPM", r.DriverCar.DriverCarSLBlinkRPM);
  // From here the values belong to DriverInfo itself again, even where the key begins with
  // DriverCar. The prefix therefore does not tell whether a key goes through r.DriverCar or
  // straight through r.
  f("DriverCarEngCylinderCount", r.DriverCarEngCylinderCount);
  f("DriverCarGearNeutral", r.DriverCarGearNeutral);
  f("DriverCarGearReverse", r.DriverCarGearReverse);
  f("DriverCarVersion", r.DriverCarVersion);
  f("DriverPitTrkPct", r.DriverPitTrkPct);
  f("DriverCarEstLapTime", r.DriverCarEstLapTime);
  f("DriverSetupName", r.DriverSetupName);
  f("DriverSetupIsModified", r.DriverSetupIsModified);
  f("DriverSetupLoadTypeName", r.DriverSetupLoadTypeName);
  f("DriverSetupPassedTech", r.DriverSetupPassedTech);
  f("DriverIncidentCount", r.DriverIncidentCount);
  f("Drivers", r.Drivers);
}

template <class R, class F>
requires base::FieldsOf<R, Sector>
void VisitFields(R& r, F&& f) {
  f("SectorNum", r.SectorNum);
  f("SectorStartPct", r.SectorStartPct);
}

// Sectors is the only key, but the record still forms a level between its holder and the SectorNum
// and SectorStartPct of an entry.
template <class R, class F>
requires base::FieldsOf<R, SplitTimeInfo>
void VisitFields(R& r, F&& f) { f("Sectors", r.Sectors); }

// The root of the tree, with one call per top-level section. Reaching a single value takes a
// VisitFields call for each record on the way, for example from here to DriverInfo and then to an
// entry of Drivers for its UserName.
template <class R, class F>
requires base::FieldsOf<R, SessionInfo>
void VisitFields(R& r, F&& f) {
  f("WeekendInfo", r.WeekendInfo);
  // This member has the same name as the record that holds it, so the key SessionInfo means one
  // section below the root, not the root itself.
  f("SessionInfo", r.SessionInfo);
  f("CameraInfo", r.CameraInfo);
  f("RadioInfo", r.RadioInfo);
  f("DriverInfo", r.DriverInfo);
  f("SplitTimeInfo", r.SplitTimeInfo);
  // CarSetup reaches the visitor as one value, so how its content is read or written depends on
  // what f does with that member's type.
  f("CarSetup", r.CarSetup);
}

}  // namespace kivo::irsdk
