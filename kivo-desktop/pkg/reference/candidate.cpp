/*
 * Identifies comparison laps, matches them to a sim and track, and builds the text that names
 * them.
 */
#include "pkg/reference/candidate.h"

#include <cmath>

#include <fmt/format.h>

namespace kivo::reference {

std::string Key::String() const { return fmt::format("{}:{}:{}", Sim, Car, Track); }

std::string Candidate::ID() const { return Own() ? "own-" + LapID : LapID; }

// An id that isn't set matches any key; the car isn't compared.
bool Candidate::Fits(const Key& key) const {
  return (!SimID || *SimID == key.Sim) && (!TrackID || *TrackID == key.Track);
}

std::string Candidate::Label() const {
  constexpr std::string_view kDot = " \u00b7 ";
  if (Own()) return fmt::format("Your lap{}{}", kDot, FormatLapTime(LapTime));
  return fmt::format("{}{}{}", DatapackName.empty() ? "Datapack lap" : DatapackName, kDot, FormatLapTime(LapTime));
}

std::string FormatLapTime(double seconds) {
  // Written as a negation so that NaN is caught too.
  if (!(seconds > 0) || !std::isfinite(seconds)) return "-";
  // Rounds before splitting, so 59.9996 gives 1:00.000 and not 0:60.000.
  auto ms = static_cast<std::int64_t>(seconds * 1000 + 0.5);
  return fmt::format("{}:{:02}.{:03}", ms / 60000, (ms / 1000) % 60, ms % 1000);
}

}  // namespace kivo::reference
