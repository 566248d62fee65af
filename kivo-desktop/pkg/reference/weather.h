// How well a comparison lap's weather matches the session's: field by field,
// with the reasons a lap is not a fair comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/record_json.h"
#include "pkg/channels/weather.h"
#include "pkg/reference/candidate.h"

namespace kivo::reference {

struct WeatherField {
  std::string Field;
  std::optional<double> Session;  // none: not recorded
  std::optional<double> Lap;
  bool Same = false;
};

struct WeatherCheck {
  bool Matches = false;
  // "unrealistic" or "notStatic", then "differs", then "notRecorded".
  std::vector<std::string> Reasons;
  std::vector<WeatherField> Fields;
};

// The listed weather as a session weather; none gives the empty one.
channels::SessionWeather Standard(const std::optional<ListedWeather>& listed);

WeatherCheck CompareWeather(const channels::SessionWeather& session, std::int64_t session_sim_date,
                            const channels::SessionWeather& lap, std::int64_t lap_sim_date);

template <class R, class F>
requires base::FieldsOf<R, WeatherField>
void VisitFields(R& r, F&& f) {
  f("field", r.Field);
  f("session", r.Session);
  f("lap", r.Lap);
  f("same", r.Same);
}

template <class R, class F>
requires base::FieldsOf<R, WeatherCheck>
void VisitFields(R& r, F&& f) {
  f("matches", r.Matches);
  f("reasons", r.Reasons);
  f("fields", r.Fields);
}

}  // namespace kivo::reference
