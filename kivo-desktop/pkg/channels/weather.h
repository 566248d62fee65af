// Session weather: how the sim set up the session's weather, with its JSON
// form (used wherever a session or a comparison lap's weather is written).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace kivo::channels {

// 0 means "no value" in every enumeration below. Values outside the named
// ones can arrive from sims and files and are kept as they are.
enum class WeatherType : std::int32_t {
  kUnknown = 0,
  kStatic = 1,
  kSpecifiedStaticSky = 2,
  kSpecifiedDynamicSky = 3,
  kGeneratedStaticSky = 4,
  kGeneratedDynamicSky = 5,
  kRealistic = 6,
  kConstant = 7,
  kDynamic = 8,
};

// True for 1, 2 and 7.
bool Static(WeatherType type);
// True for 4, 5 and 6: the sim generates skies, temperatures, wind, humidity and fog.
bool Generated(WeatherType type);

enum class OffOn : std::uint8_t { kUnknown = 0, kOff = 1, kOn = 2 };

// The session's skies setting (the live skies channel uses the sim's own 0..3 scale).
enum class SessionSkies : std::int32_t {
  kUnknown = 0,
  kClear = 1,
  kPartlyCloudy = 2,
  kMostlyCloudy = 3,
  kOvercast = 4,
  kDynamic = 5,
};

enum class Rubber : std::int32_t {
  kUnknown = 0,
  kClean = 1,
  kSlightUsage = 2,
  kLowUsage = 3,
  kModeratelyLowUsage = 4,
  kModerateUsage = 5,
  kModeratelyHighUsage = 6,
  kHighUsage = 7,
  kMaximumUsage = 8,
  kCarryOver = 9,
};

// A float without a value is NaN. A default-made weather is the empty one.
struct SessionWeather {
  channels::WeatherType WeatherType = channels::WeatherType::kUnknown;
  OffOn DynamicTrack = OffOn::kUnknown;
  OffOn TrackCleanup = OffOn::kUnknown;
  SessionSkies Skies = SessionSkies::kUnknown;
  float AirTemp = std::numeric_limits<float>::quiet_NaN();           // C
  float WindVel = std::numeric_limits<float>::quiet_NaN();           // m/s
  float WindDir = std::numeric_limits<float>::quiet_NaN();           // rad
  float RelativeHumidity = std::numeric_limits<float>::quiet_NaN();  // 0..1
  float FogLevel = std::numeric_limits<float>::quiet_NaN();          // 0..1
  channels::Rubber Rubber = channels::Rubber::kUnknown;
};

// All enumerations 0, all floats NaN: what adapters and readers start from.
SessionWeather UnknownSessionWeather();

// Field by field, with two NaNs counting as equal (unset values are NaN).
bool SameWeather(const SessionWeather& a, const SessionWeather& b);

// The JSON object with the keys "weatherType", "dynamicTrack",
// "trackCleanup", "skies", "airTemp", "windVel", "windDir",
// "relativeHumidity", "fogLevel", "rubber" in that order. Enumerations are
// integers; a finite float is a number that base::DumpJson writes as the
// shortest decimal reading back as the same 32-bit float, a non-finite one
// is null.
void to_json(nlohmann::ordered_json& json, const SessionWeather& weather);
nlohmann::ordered_json WeatherJson(const SessionWeather& weather);

// Reads the object written above: a float key that is null or absent is
// NaN, an enumeration key that is null or absent is 0, other keys are
// ignored. A value of the wrong JSON type, an enumeration that is not a
// whole number in its type's range, or a non-object fails; nothing is
// returned partly filled.
Result<SessionWeather> WeatherFromJson(const nlohmann::json& json);
Result<SessionWeather> WeatherFromJson(const nlohmann::ordered_json& json);
// The same from JSON text; malformed text fails.
Result<SessionWeather> ParseWeather(std::string_view text);

}  // namespace kivo::channels
