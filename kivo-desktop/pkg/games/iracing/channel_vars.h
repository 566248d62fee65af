// What the live service and the recorder share about the sim's variables:
// the table mapping them onto channels, the car constants and track length
// read from the session info.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/channels/channels.h"
#include "pkg/irsdk/session_info.h"
#include "pkg/live/session.h"

namespace kivo::iracing {

enum class Transform { kNone, kPitLimiterOn, kLapDistPct };

struct ChannelVar {
  channels::ID Channel;
  std::string_view Var;
  iracing::Transform Transform = Transform::kNone;
  bool Live = false;
  bool Files = false;
};

// The 65 rows in table order.
std::span<const ChannelVar> ChannelVars();

double Apply(Transform transform, double value);
// Folds a lap distance slightly past either end back into 0..1.
double WrapLapDistance(double value);

// The car constants of the session info's car fields; nothing when none is
// present and finite.
std::optional<live::Constants> CarConstants(const irsdk::DriverInfo& driver);

// "5.2 km", "3 mi", "950 m" or a bare number of km, in metres; 0 when unreadable.
float ParseTrackLength(std::string_view text);

// The Drivers entry whose CarIdx is DriverCarIdx.
const irsdk::Driver* PlayerDriver(const irsdk::SessionInfo& info);

}  // namespace kivo::iracing
