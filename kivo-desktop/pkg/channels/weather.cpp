/*
 * Converts session weather to and from JSON and compares and classifies it. Reading ends in one
 * template, ReadWeather, whether it starts from text or from either nlohmann object type; it fills
 * a local value key by key and stops at the first bad one. Writing goes through to_json. Floats
 * without a value are NaN in memory and null in JSON, and both directions keep to that.
 */
#include "pkg/channels/weather.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "pkg/base/json.h"

namespace kivo::channels {
namespace {

// JSON numbers are doubles, and a float widened to double prints up to 17
// digits; Float32ForJson gives the double whose shortest text is the float's
// own, which base::DumpJson then writes.
nlohmann::ordered_json FloatJson(float value) {
  // JSON has no infinity or NaN. An infinity is therefore lost on a round trip: it is written as
  // null and read back as NaN.
  if (!std::isfinite(value)) return nullptr;
  return base::Float32ForJson(value);
}

template <class Json>
Result<float> ReadFloat(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::numeric_limits<float>::quiet_NaN();
  // Booleans are not numbers to nlohmann, so true fails here rather than becoming 1.
  if (!it->is_number()) return Fail(fmt::format("weather: \"{}\" is not a number", key));
  double value = it->template get<double>();
  // Converting a double beyond the float range is undefined; saturate it.
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// Checks only that the number fits the enum's underlying type, not that it has a name: a "rubber"
// of 42 is kept as 42, while a "dynamicTrack" of 300 fails because that enum is one byte wide.
template <class Enum, class Json>
Result<Enum> ReadEnum(const Json& object, const char* key) {
  using Int = std::underlying_type_t<Enum>;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Enum{};
  auto bad = [&] { return Fail(fmt::format("weather: \"{}\" is not a whole number in range", key)); };
  if (!it->is_number()) return bad();
  // Must come before the signed branch, because is_number_integer() is also true for unsigned
  // values. Read as signed, 18446744073709551615 would turn into -1 and pass the range check of a
  // 32-bit enum.
  if (it->is_number_unsigned()) {
    auto v = it->template get<std::uint64_t>();
    if (std::cmp_greater(v, std::numeric_limits<Int>::max())) return bad();
    return static_cast<Enum>(static_cast<Int>(v));
  }
  if (it->is_number_integer()) {
    auto v = it->template get<std::int64_t>();
    if (std::cmp_less(v, std::numeric_limits<Int>::min()) || std::cmp_greater(v, std::numeric_limits<Int>::max())) {
      return bad();
    }
    return static_cast<Enum>(static_cast<Int>(v));
  }
  // Handles whole numbers written with a fraction, so 7.0 is accepted as 7 and 1.5 is not. NaN
  // fails the floor comparison and infinities fail the range; the cast below is undefined for
  // anything outside that range.
  double value = it->template get<double>();
  if (value != std::floor(value) || value < std::numeric_limits<Int>::min() ||
      value > std::numeric_limits<Int>::max()) {
    return bad();
  }
  return static_cast<Enum>(static_cast<Int>(value));
}

template <class Json>
Result<SessionWeather> ReadWeather(const Json& json) {
  if (!json.is_object()) return Fail("weather: not a JSON object");
  SessionWeather w;
  auto weather_type = ReadEnum<WeatherType>(json, "weatherType");
  if (!weather_type) return Fail(weather_type.error());
  w.WeatherType = *weather_type;
  auto dynamic_track = ReadEnum<OffOn>(json, "dynamicTrack");
  if (!dynamic_track) return Fail(dynamic_track.error());
  w.DynamicTrack = *dynamic_track;
  auto track_cleanup = ReadEnum<OffOn>(json, "trackCleanup");
  if (!track_cleanup) return Fail(track_cleanup.error());
  w.TrackCleanup = *track_cleanup;
  auto skies = ReadEnum<SessionSkies>(json, "skies");
  if (!skies) return Fail(skies.error());
  w.Skies = *skies;
  // Pairs each key with the member it fills, so one loop serves all the plain floats. A new float
  // field needs an entry here as well as in to_json and SameWeather.
  struct FloatField {
    const char* key;
    float SessionWeather::*field;
  };
  for (auto [key, field] :
       {FloatField{"airTemp", &SessionWeather::AirTemp}, FloatField{"windVel", &SessionWeather::WindVel},
        FloatField{"windDir", &SessionWeather::WindDir},
        FloatField{"relativeHumidity", &SessionWeather::RelativeHumidity},
        FloatField{"fogLevel", &SessionWeather::FogLevel}}) {
    auto value = ReadFloat(json, key);
    if (!value) return Fail(value.error());
    w.*field = *value;
  }
  auto rubber = ReadEnum<Rubber>(json, "rubber");
  if (!rubber) return Fail(rubber.error());
  w.Rubber = *rubber;
  return w;
}

// NaN never equals itself, so without the second test two empty weathers would differ.
bool SameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

// Not the opposite of Generated(): types 0, 3 and 8 and unnamed values are in neither group.
bool Static(WeatherType type) {
  return type == WeatherType::kStatic || type == WeatherType::kSpecifiedStaticSky || type == WeatherType::kConstant;
}

bool Generated(WeatherType type) {
  return type == WeatherType::kGeneratedStaticSky || type == WeatherType::kGeneratedDynamicSky ||
         type == WeatherType::kRealistic;
}

SessionWeather UnknownSessionWeather() { return SessionWeather{}; }

bool SameWeather(const SessionWeather& a, const SessionWeather& b) {
  return a.WeatherType == b.WeatherType && a.DynamicTrack == b.DynamicTrack && a.TrackCleanup == b.TrackCleanup &&
         a.Skies == b.Skies && SameFloat(a.AirTemp, b.AirTemp) && SameFloat(a.WindVel, b.WindVel) &&
         SameFloat(a.WindDir, b.WindDir) && SameFloat(a.RelativeHumidity, b.RelativeHumidity) &&
         SameFloat(a.FogLevel, b.FogLevel) && a.Rubber == b.Rubber;
}

// nlohmann finds this by argument-dependent lookup, which is what makes `ordered_json json = w`
// work. ordered_json keeps insertion order, so the order of these assignments is the order of the
// keys in the output.
void to_json(nlohmann::ordered_json& json, const SessionWeather& w) {
  json = nlohmann::ordered_json::object();
  json["weatherType"] = static_cast<std::int32_t>(w.WeatherType);
  json["dynamicTrack"] = static_cast<int>(w.DynamicTrack);
  json["trackCleanup"] = static_cast<int>(w.TrackCleanup);
  json["skies"] = static_cast<std::int32_t>(w.Skies);
  json["airTemp"] = FloatJson(w.AirTemp);
  json["windVel"] = FloatJson(w.WindVel);
  json["windDir"] = FloatJson(w.WindDir);
  json["relativeHumidity"] = FloatJson(w.RelativeHumidity);
  json["fogLevel"] = FloatJson(w.FogLevel);
  json["rubber"] = static_cast<std::int32_t>(w.Rubber);
}

nlohmann::ordered_json WeatherJson(const SessionWeather& weather) {
  nlohmann::ordered_json json;
  to_json(json, weather);
  return json;
}

// json and ordered_json are distinct types, so each needs its own overload over the shared
// template.
Result<SessionWeather> WeatherFromJson(const nlohmann::json& json) { return ReadWeather(json); }
Result<SessionWeather> WeatherFromJson(const nlohmann::ordered_json& json) { return ReadWeather(json); }

Result<SessionWeather> ParseWeather(std::string_view text) {
  auto json = base::ParseOrderedJson(text);
  if (!json) return Fail(Wrap(json.error(), "weather"));
  return ReadWeather(*json);
}

}  // namespace kivo::channels
