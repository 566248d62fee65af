// The sim session being driven, as the live hub carries it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/channels/weather.h"

namespace kivo::live {

// Car constants by constant name (channels::ConstantID names); finite values only.
using Constants = std::map<std::string, double, std::less<>>;

struct Session {
  std::string Sim;           // the publishing game's id: "iracing" or "rf2"
  std::int64_t CarID = 0;    // the sim's own car id, 0 when it has none
  std::int64_t TrackID = 0;  // the sim's own track id, 0 when it has none
  std::string CarName;
  std::string TrackName;
  float TrackLength = 0;        // m
  std::string SessionType;      // e.g. "Practice", "Qualify", "Race"
  std::string SessionKey;       // groups the stints and recordings of one event
  std::int64_t SessionNum = 0;  // the session within the event
  // Null when the sim gives none. Shared between copies and never changed in
  // place: replace the pointer to change the constants.
  std::shared_ptr<const live::Constants> Constants;
  channels::SessionWeather Weather;
  std::int64_t SimDate = 0;  // in-sim date and time, Unix seconds
};

// Field by field: floats with two NaNs equal, constants by names and values
// (no map and an empty map are equal).
bool SameSession(const Session& a, const Session& b);

// The object with exactly the keys "sim", "carId", "trackId", "carName",
// "trackName", "trackLength", "sessionType", "sessionKey", "sessionNum",
// "weather", "simDate" in that order; the constants never leave the program.
// trackLength follows the weather's float rule (shortest text through
// base::DumpJson, null when not finite).
void to_json(nlohmann::ordered_json& json, const Session& session);

}  // namespace kivo::live
