/*
 * Compares sessions by content and writes them as JSON. The hub relies on the comparison to decide
 * whether a stored session is a change worth signalling, so a field left out of it would change
 * without any subscriber being told.
 */
#include "pkg/live/session.h"

#include <cmath>

#include "pkg/base/json.h"

namespace kivo::live {
namespace {

nlohmann::ordered_json FloatJson(float value) {
  if (!std::isfinite(value)) return nullptr;
  return base::Float32ForJson(value);
}

// NaN never equals itself, so a plain == would make a session with an unknown value differ from
// its own copy.
bool SameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool SameConstants(const Constants* a, const Constants* b) {
  static const Constants kNone;
  const Constants& x = a != nullptr ? *a : kNone;
  const Constants& y = b != nullptr ? *b : kNone;
  if (x.size() != y.size()) return false;
  // Both maps are sorted by name and equal in size, so stepping them together pairs equal names
  // and j cannot run past its end.
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
    if (i->first != j->first || !SameNumber(i->second, j->second)) return false;
  }
  return true;
}

}  // namespace

bool SameSession(const Session& a, const Session& b) {
  return a.Sim == b.Sim && a.CarID == b.CarID && a.TrackID == b.TrackID && a.CarName == b.CarName &&
         a.TrackName == b.TrackName && SameNumber(a.TrackLength, b.TrackLength) && a.SessionType == b.SessionType &&
         a.SessionKey == b.SessionKey && a.SessionNum == b.SessionNum &&
         SameConstants(a.Constants.get(), b.Constants.get()) && channels::SameWeather(a.Weather, b.Weather) &&
         a.SimDate == b.SimDate;
}

void to_json(nlohmann::ordered_json& json, const Session& s) {
  json = nlohmann::ordered_json::object();
  json["sim"] = s.Sim;
  json["carId"] = s.CarID;
  json["trackId"] = s.TrackID;
  json["carName"] = s.CarName;
  json["trackName"] = s.TrackName;
  json["trackLength"] = FloatJson(s.TrackLength);
  json["sessionType"] = s.SessionType;
  json["sessionKey"] = s.SessionKey;
  json["sessionNum"] = s.SessionNum;
  json["weather"] = s.Weather;
  json["simDate"] = s.SimDate;
}

}  // namespace kivo::live
