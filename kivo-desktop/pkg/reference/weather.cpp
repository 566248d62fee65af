/*
 * Brings listed weather into the form of session weather and compares a session's weather with a
 * lap's. Standard marks absent values as unknown, zero or NaN, and CompareWeather turns those
 * marks back into empty optionals through Code, Whole and Real. Reasons come first from the two
 * weather types and then from the remaining fields. The lap matches only when no reason was found.
 */
#include "pkg/reference/weather.h"

#include <cmath>
#include <limits>

namespace kivo::reference {
namespace {

// Unset stays apart from false: false becomes kOff, which is a recorded value and can be compared.
channels::OffOn OffOnOf(const std::optional<bool>& value) {
  if (!value) return channels::OffOn::kUnknown;
  return *value ? channels::OffOn::kOn : channels::OffOn::kOff;
}

// NaN stands for an unset reading, because 0 is a real temperature or fog level. Real turns it
// back into none.
float FloatOf(const std::optional<float>& value) { return value ? *value : std::numeric_limits<float>::quiet_NaN(); }

// Zero is the mark for not recorded in codes and dates, so a date of 0 is missing and not a value
// to compare.
std::optional<double> Whole(std::int64_t value) {
  if (value == 0) return std::nullopt;
  return static_cast<double>(value);
}

template <class E>
std::optional<double> Code(E value) {
  return Whole(static_cast<std::int64_t>(value));
}

// Unlike Whole, this keeps zero: a fog level of 0.0 is recorded, and just NaN and the infinities
// become none.
std::optional<double> Real(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  return static_cast<double>(value);
}

bool IsGenerated(channels::WeatherType t) {
  using W = channels::WeatherType;
  return t == W::kGeneratedStaticSky || t == W::kGeneratedDynamicSky || t == W::kRealistic;
}

// A type in neither this list nor the one of IsGenerated leads to "notStatic".
bool IsStatic(channels::WeatherType t) {
  using W = channels::WeatherType;
  return t == W::kStatic || t == W::kSpecifiedStaticSky || t == W::kConstant;
}

}  // namespace

channels::SessionWeather Standard(const std::optional<ListedWeather>& listed) {
  auto out = channels::UnknownSessionWeather();
  if (!listed) return out;
  out.WeatherType = static_cast<channels::WeatherType>(listed->WeatherType);
  out.Skies = static_cast<channels::SessionSkies>(listed->Skies);
  out.DynamicTrack = OffOnOf(listed->Dynamic);
  out.TrackCleanup = OffOnOf(listed->CleanedTrack);
  out.AirTemp = FloatOf(listed->AirTemp);
  out.WindVel = FloatOf(listed->WindVel);
  out.WindDir = FloatOf(listed->WindDir);
  out.RelativeHumidity = FloatOf(listed->RelativeHumidity);
  out.FogLevel = FloatOf(listed->FogLevel);
  // An unset rubber becomes code 0, which Code later reads as not recorded.
  out.Rubber = static_cast<channels::Rubber>(listed->Rubber.value_or(0));
  return out;
}

WeatherCheck CompareWeather(const channels::SessionWeather& session, std::int64_t session_sim_date,
                            const channels::SessionWeather& lap, std::int64_t lap_sim_date) {
  WeatherCheck check;
  auto add = [&](std::string name, std::optional<double> s, std::optional<double> l) {
    // A field missing on both sides is not the same. Numbers are compared exactly, with no
    // tolerance.
    bool same = s && l && *s == *l;
    check.Fields.push_back({std::move(name), s, l, same});
  };
  // The weather type has to stay the first field, since the loop below skips index 0.
  add("weatherType", Code(session.WeatherType), Code(lap.WeatherType));
  add("simDate", Whole(session_sim_date), Whole(lap_sim_date));
  add("skies", Code(session.Skies), Code(lap.Skies));
  add("airTemp", Real(session.AirTemp), Real(lap.AirTemp));
  add("relativeHumidity", Real(session.RelativeHumidity), Real(lap.RelativeHumidity));
  add("windVel", Real(session.WindVel), Real(lap.WindVel));
  add("windDir", Real(session.WindDir), Real(lap.WindDir));
  add("fogLevel", Real(session.FogLevel), Real(lap.FogLevel));
  add("rubber", Code(session.Rubber), Code(lap.Rubber));
  add("dynamicTrack", Code(session.DynamicTrack), Code(lap.DynamicTrack));
  add("trackCleanup", Code(session.TrackCleanup), Code(lap.TrackCleanup));

  // One generated side is enough for "unrealistic", and it rules out "notStatic", so at most one
  // of the two is given.
  if (IsGenerated(session.WeatherType) || IsGenerated(lap.WeatherType)) {
    check.Reasons.emplace_back("unrealistic");
  } else if (!IsStatic(session.WeatherType) || !IsStatic(lap.WeatherType)) {
    check.Reasons.emplace_back("notStatic");
  }
  bool differs = false;
  bool missing = false;
  // The type was judged above, so two different static types do not count as a difference.
  for (std::size_t i = 1; i < check.Fields.size(); ++i) {
    const auto& f = check.Fields[i];
    // Flags, rather than adding reasons in the loop, keep each reason single and "differs" ahead
    // of "notRecorded", however many fields are affected.
    if (f.Session && f.Lap && !f.Same) differs = true;
    if (!f.Session || !f.Lap) missing = true;
  }
  if (differs) check.Reasons.emplace_back("differs");
  if (missing) check.Reasons.emplace_back("notRecorded");
  check.Matches = check.Reasons.empty();
  return check;
}

}  // namespace kivo::reference
