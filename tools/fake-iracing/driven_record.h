// Writes a driven car's state into a record laid out as a telemetry file's:
// every variable the car's state gives, by name and in the variable's own
// type, over a template record that keeps the rest (tyres, weather, ...).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "driver.h"
#include "pkg/ibtTelemetry/ibt.h"

namespace kivo::fakeiracing {

class DrivenRecord {
 public:
  // `origin` is the template record: where Lat and Lon are measured from.
  DrivenRecord(const std::map<std::string, ibtTelemetry::VarHeader>& vars, std::span<const std::uint8_t> origin,
               double fuel_capacity);

  void Write(std::span<std::uint8_t> record, const CarState& car, std::int32_t tick) const;
  // One variable by name, in its own type; an unknown name is left alone.
  void Set(std::span<std::uint8_t> record, std::string_view name, double value) const;

 private:
  std::map<std::string, ibtTelemetry::VarHeader, std::less<>> vars_;
  double lat0_ = 0, lon0_ = 0;
  double fuel_capacity_ = 0;
};

}  // namespace kivo::fakeiracing
