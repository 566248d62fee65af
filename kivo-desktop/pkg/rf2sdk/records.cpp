/*
 * Looks up single vehicles in a copied record and turns fixed-size character fields into strings.
 */
#include "pkg/rf2sdk/records.h"

#include <algorithm>
#include <cstring>

namespace kivo::rf2sdk {

namespace {

// The count comes from shared memory and bounds the array scans, so it is forced into range: -1
// becomes 0 and 500 becomes 128.
int Present(std::int32_t n) { return std::clamp(n, 0, kMaxVehicles); }

}  // namespace

std::optional<VehicleScoring> Player(const Scoring& scoring) {
  const int n = Present(scoring.ScoringInfo.NumVehicles);
  for (int i = 0; i < n; ++i) {
    if (scoring.VehicleScoring[i].IsPlayer != 0) return scoring.VehicleScoring[i];
  }
  return std::nullopt;
}

std::optional<VehicleTelemetry> Vehicle(const Telemetry& telemetry, std::int32_t id) {
  const int n = Present(telemetry.NumVehicles);
  for (int i = 0; i < n; ++i) {
    if (telemetry.VehicleTelemetry[i].Id == id) return telemetry.VehicleTelemetry[i];
  }
  return std::nullopt;
}

// A field filled to its last byte has no NUL, so the search stops at the span's size.
std::string CString(std::span<const char> bytes) {
  const auto* nul = static_cast<const char*>(std::memchr(bytes.data(), '\0', bytes.size()));
  return std::string(bytes.data(), nul != nullptr ? static_cast<std::size_t>(nul - bytes.data()) : bytes.size());
}

}  // namespace kivo::rf2sdk
