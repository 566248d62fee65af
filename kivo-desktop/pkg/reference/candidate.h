// Comparison laps as the member service lists them and overlays.json keeps
// them, the standardised car-on-track key they are listed under, and the
// names a lap is shown with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/record_json.h"

namespace kivo::reference {

// The standardised identity of a car on a track.
struct Key {
  std::int64_t Sim = 0;
  std::int64_t Car = 0;
  std::int64_t Track = 0;

  // "sim:car:track", e.g. "2:145:219".
  std::string String() const;
  bool operator==(const Key&) const = default;
};

struct Season {
  std::int64_t Year = 0;
  std::int64_t Quarter = 0;
  std::string Name;
};

struct Week {
  std::string Label;
  std::int64_t RaceWeek = 0;
  std::optional<reference::Season> Season;
};

// The weather listed with a lap; the codes of the session weather, 0 unknown.
struct ListedWeather {
  std::int32_t WeatherType = 0;
  std::optional<bool> Dynamic;
  std::optional<bool> CleanedTrack;
  std::int32_t Skies = 0;
  std::optional<float> AirTemp;
  std::optional<float> WindVel;
  std::optional<float> WindDir;
  std::optional<float> RelativeHumidity;
  std::optional<float> FogLevel;
  std::optional<std::int32_t> Rubber;
};

inline constexpr std::string_view kOwnLap = "ownLap";
inline constexpr std::string_view kDatapackSource = "tilvDatapack";

struct Candidate {
  std::string LapID;
  std::string DatapackID;
  std::string DatapackName;
  std::int64_t StartDate = 0;
  std::int64_t EndDate = 0;
  std::string SessionID;
  double LapTime = 0;  // s
  std::string Source;
  std::string CoachID;
  std::string CoachName;
  std::string SeriesID;
  std::string SeriesName;
  std::optional<reference::Week> Week;
  std::optional<ListedWeather> SessionWeather;
  std::int64_t SimDate = 0;   // Unix s
  std::int64_t DrivenAt = 0;  // Unix s
  // The sim and the standardised track the listing names, where it names them.
  std::optional<std::int64_t> SimID;
  std::optional<std::int64_t> TrackID;

  // False when the listing names a sim or a track other than the key's: such
  // a lap is never compared against, whatever list it came in.
  bool Fits(const Key& key) const;
  bool Own() const { return Source == kOwnLap; }
  // "own-" + the lap id for own laps, else the lap id: names the cache file,
  // the choice and the pages' comparison lap.
  std::string ID() const;
  std::string SourceName() const { return Source.empty() ? std::string(kDatapackSource) : Source; }
  // "Your lap · 1:32.346", or the datapack's name (or "Datapack lap") and the time.
  std::string Label() const;
};

// "-" for 0 or less, else "m:ss.mmm" rounded to whole milliseconds.
std::string FormatLapTime(double seconds);

template <class R, class F>
requires base::FieldsOf<R, Season>
void VisitFields(R& r, F&& f) {
  f("year", r.Year);
  f("quarter", r.Quarter);
  f("name", r.Name);
}

template <class R, class F>
requires base::FieldsOf<R, Week>
void VisitFields(R& r, F&& f) {
  f("label", r.Label);
  f("raceWeek", r.RaceWeek, base::kOmitEmpty);
  f("season", r.Season, base::kOmitEmpty);
}

template <class R, class F>
requires base::FieldsOf<R, ListedWeather>
void VisitFields(R& r, F&& f) {
  f("weatherType", r.WeatherType);
  f("dynamic", r.Dynamic);
  f("cleanedTrack", r.CleanedTrack);
  f("skies", r.Skies);
  f("airTemp", r.AirTemp);
  f("windVel", r.WindVel);
  f("windDir", r.WindDir);
  f("relativeHumidity", r.RelativeHumidity);
  f("fogLevel", r.FogLevel);
  f("rubber", r.Rubber);
}

template <class R, class F>
requires base::FieldsOf<R, Candidate>
void VisitFields(R& r, F&& f) {
  f("lapId", r.LapID);
  f("datapackId", r.DatapackID);
  f("datapackName", r.DatapackName);
  f("startDate", r.StartDate);
  f("endDate", r.EndDate);
  f("sessionId", r.SessionID);
  f("lapTime", r.LapTime);
  f("source", r.Source, base::kOmitEmpty);
  f("coachId", r.CoachID, base::kOmitEmpty);
  f("coachName", r.CoachName, base::kOmitEmpty);
  f("seriesId", r.SeriesID, base::kOmitEmpty);
  f("seriesName", r.SeriesName, base::kOmitEmpty);
  f("week", r.Week, base::kOmitEmpty);
  f("sessionWeather", r.SessionWeather, base::kOmitEmpty);
  f("simDate", r.SimDate, base::kOmitEmpty);
  f("drivenAt", r.DrivenAt, base::kOmitEmpty);
  f("simId", r.SimID, base::kOmitEmpty);
  f("trackId", r.TrackID, base::kOmitEmpty);
}

}  // namespace kivo::reference
