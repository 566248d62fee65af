// The sim's session-info text: cleaning it into YAML that a reader accepts,
// and the SessionInfo record it decodes into. The text is Windows-1252 unless
// it declares UTF-8, and drivers' and teams' names stand unquoted in it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace kivo::irsdk {

// A value of kind "any": whatever YAML value stands there.
using Any = nlohmann::json;

struct WeekendSetup {
  std::optional<std::int64_t> TrackCleanup, TrackDynamicTrack;
};

struct SetupOptions {
  std::string WeatherType, Skies, WindDirection, WindSpeed, WeatherTemp, RelativeHumidity, FogLevel, TimeOfDay, Date;
};

struct WeekendOptions {
  std::int64_t NumStarters = 0;
  std::string StartingGrid, QualifyScoring, CourseCautions;
  std::int64_t StandingStart = 0, ShortParadeLap = 0;
  std::string Restarts;
  irsdk::SetupOptions SetupOptions;  // its keys stand at this level
  std::int64_t EarthRotationSpeedupFactor = 0, Unofficial = 0;
  std::string CommercialMode, NightMode;
  std::int64_t IsFixedSetup = 0;
  std::string StrictLapsChecking;
  std::int64_t HasOpenRegistration = 0, HardcoreLevel = 0, NumJokerLaps = 0;
  std::string IncidentLimit, FastRepairsLimit;
  std::int64_t GreenWhiteCheckeredLimit = 0;
};

struct TelemetryOptions {
  std::string TelemetryDiskFile;
};

struct WeekendInfo {
  std::string TrackName;
  std::int64_t TrackID = 0;
  std::string TrackLength, TrackDisplayName, TrackDisplayShortName, TrackConfigName, TrackCity, TrackCountry,
      TrackAltitude, TrackLatitude, TrackLongitude, TrackNorthOffset;
  std::int64_t TrackNumTurns = 0;
  std::string TrackPitSpeedLimit, TrackType, TrackDirection, TrackWeatherType, TrackSkies, TrackSurfaceTemp,
      TrackAirTemp, TrackAirPressure, TrackWindVel, TrackWindDir, TrackRelativeHumidity, TrackFogLevel;
  irsdk::WeekendSetup WeekendSetup;  // its keys stand at this level
  std::string TrackVersion;
  std::int64_t SeriesID = 0, SeasonID = 0, SessionID = 0, SubSessionID = 0, LeagueID = 0, Official = 0, RaceWeek = 0;
  std::string EventType, Category, SimMode;
  std::int64_t TeamRacing = 0, MinDrivers = 0, MaxDrivers = 0;
  std::string DCRuleSet;
  std::int64_t QualifierMustStartRace = 0, NumCarClasses = 0, NumCarTypes = 0, HeatRacing = 0;
  std::string BuildType, BuildTarget, BuildVersion;
  irsdk::WeekendOptions WeekendOptions;
  irsdk::TelemetryOptions TelemetryOptions;
};

struct FastestLap {
  std::int64_t CarIdx = 0, FastestLap = 0, FastestTime = 0;
};

struct Session {
  std::int64_t SessionNum = 0;
  std::string SessionLaps, SessionTime;
  std::int64_t SessionNumLapsToAvg = 0;
  std::string SessionType, SessionTrackRubberState, SessionName;
  Any SessionSubType;
  std::int64_t SessionSkipped = 0, SessionRunGroupsUsed = 0;
  Any ResultsPositions;
  std::vector<FastestLap> ResultsFastestLap;
  std::int64_t ResultsAverageLapTime = 0, ResultsNumCautionFlags = 0, ResultsNumCautionLaps = 0,
               ResultsNumLeadChanges = 0, ResultsLapsComplete = 0, ResultsOfficial = 0;
};

struct SessionList {
  std::vector<Session> Sessions;
};

struct Camera {
  std::int64_t CameraNum = 0;
  std::string CameraName;
};

struct CameraGroup {
  std::int64_t GroupNum = 0;
  std::string GroupName;
  std::vector<Camera> Cameras;
  bool IsScenic = false;
};

struct CameraInfo {
  std::vector<CameraGroup> Groups;
};

struct Frequency {
  std::int64_t FrequencyNum = 0;
  std::string FrequencyName;
  std::int64_t Priority = 0, CarIdx = 0, EntryIdx = 0, ClubID = 0, CanScan = 0, CanSquawk = 0, Muted = 0, IsMutable = 0,
               IsDeletable = 0;
};

struct Radio {
  std::int64_t RadioNum = 0, HopCount = 0, NumFrequencies = 0, TunedToFrequencyNum = 0, ScanningIsOn = 0;
  std::vector<Frequency> Frequencies;
};

struct RadioInfo {
  std::int64_t SelectedRadioNum = 0;
  std::vector<Radio> Radios;
};

struct DriverCar {
  std::optional<double> DriverCarIdleRPM, DriverCarRedLine, DriverCarFuelKgPerLtr, DriverCarFuelMaxLtr,
      DriverCarMaxFuelPct, DriverCarGearNumForward, DriverCarSLFirstRPM, DriverCarSLShiftRPM, DriverCarSLLastRPM,
      DriverCarSLBlinkRPM;
};

struct Driver {
  std::int64_t CarIdx = 0;
  std::string UserName, AbbrevName, Initials;
  std::int64_t UserID = 0, TeamID = 0;
  std::string TeamName, CarNumber;
  std::int64_t CarNumberRaw = 0;
  std::string CarPath;
  std::int64_t CarClassID = 0, CarID = 0, CarIsPaceCar = 0, CarIsAI = 0;
  std::string CarScreenName, CarScreenNameShort, CarClassShortName;
  std::int64_t CarClassRelSpeed = 0, CarClassLicenseLevel = 0;
  std::string CarClassMaxFuelPct, CarClassWeightPenalty, CarClassPowerAdjust, CarClassDryTireSetLimit;
  std::int64_t CarClassColor = 0;
  double CarClassEstLapTime = 0;
  std::int64_t IRating = 0, LicLevel = 0, LicSubLevel = 0;
  std::string LicString, LicColor;
  std::int64_t IsSpectator = 0;
  std::string CarDesignStr, HelmetDesignStr, SuitDesignStr, CarNumberDesignStr;
  std::int64_t CarSponsor_1 = 0, CarSponsor_2 = 0, CurDriverIncidentCount = 0, TeamIncidentCount = 0;
};

struct DriverInfo {
  std::int64_t DriverCarIdx = 0, DriverUserID = 0, PaceCarIdx = 0;
  double DriverHeadPosX = 0, DriverHeadPosY = 0, DriverHeadPosZ = 0;
  irsdk::DriverCar DriverCar;  // its keys stand at this level
  std::int64_t DriverCarEngCylinderCount = 0, DriverCarGearNeutral = 0, DriverCarGearReverse = 0;
  std::string DriverCarVersion;
  double DriverPitTrkPct = 0, DriverCarEstLapTime = 0;
  std::string DriverSetupName;
  std::int64_t DriverSetupIsModified = 0;
  std::string DriverSetupLoadTypeName;
  std::int64_t DriverSetupPassedTech = 0, DriverIncidentCount = 0;
  std::vector<Driver> Drivers;
};

struct Sector {
  std::int64_t SectorNum = 0;
  double SectorStartPct = 0;
};

struct SplitTimeInfo {
  std::vector<Sector> Sectors;
};

struct SessionInfo {
  irsdk::WeekendInfo WeekendInfo;
  irsdk::SessionList SessionInfo;
  irsdk::CameraInfo CameraInfo;
  irsdk::RadioInfo RadioInfo;
  irsdk::DriverInfo DriverInfo;
  irsdk::SplitTimeInfo SplitTimeInfo;
  Any CarSetup = Any::object();
};

// Cleans the bytes of a session-info area into YAML text: trailing NULs
// dropped, Windows-1252 decoded unless the text declares valid UTF-8, only
// YAML-printable characters kept, and the values that break YAML quoted.
// Never fails.
std::string CleanSessionInfo(std::span<const std::uint8_t> raw);
std::string CleanSessionInfo(std::string_view raw);

// Windows-1252 to UTF-8, the five unassigned bytes as spaces.
std::string DecodeCP1252(std::string_view bytes);

// Decodes cleaned text into the record. An empty text leaves it unchanged.
// YAML syntax errors and values that do not fit a field are errors.
Result<void> UnmarshalSessionYAMLInto(std::string_view yaml, SessionInfo& target);
// Decodes cleaned text into a new record; nothing when it holds no document.
Result<std::optional<SessionInfo>> DecodeSessionInfo(std::string_view yaml);
// Decodes cleaned text into a generic map (an empty object for no document).
Result<Any> UnmarshalSessionYAML(std::string_view yaml);

// The record as JSON, two-space indented, keys the field names.
std::string ToJsonString(const SessionInfo& info);

}  // namespace kivo::irsdk
