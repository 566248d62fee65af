// The golden stint: what testdata/recording/golden.rec holds. Two laps of
// 70 samples at 60 Hz over eight channels of every type, with car constants,
// weather and one attached setup file.
#pragma once

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "pkg/channels/channels.h"
#include "pkg/recording/stint_writer.h"
#include "pkg/recording/store.h"

namespace kivo::recording::testing {

// Samples 0 to 39 belong to lap 1 and samples 40 to 69 to lap 2.
inline constexpr int kGoldenSamples = 70;
inline constexpr int kGoldenLapSplit = 40;

inline StintInfo GoldenInfo() {
  StintInfo info;
  info.Sim = "iracing";
  info.SessionKey = "73125001";
  info.SessionNum = 2;
  info.CarID = 67;
  info.TrackID = 261;
  info.CarName = "Formula Vee";
  // The escapes are the UTF-8 bytes of an en dash. The space after them ends the last escape; a
  // hex digit there would be read as part of it.
  info.TrackName = "Circuit de Test \xE2\x80\x93 Grand Prix";
  info.Source = "ibt";
  info.RecordedBy = "member-42";
  info.UploadAllowed = true;
  // 2024-03-05 12:07:09 UTC.
  info.RecordedAt = base::WallTime(std::chrono::seconds(1709640429));
  // Midnight UTC of the day in RecordedAt, 43629 seconds earlier.
  info.SimDate = 1709596800;
  // Fields not set below, such as FogLevel, keep their unknown value.
  info.SessionWeather = channels::UnknownSessionWeather();
  info.SessionWeather.WeatherType = channels::WeatherType(2);
  info.SessionWeather.DynamicTrack = channels::OffOn::kOn;
  info.SessionWeather.TrackCleanup = channels::OffOn::kOff;
  info.SessionWeather.Skies = channels::SessionSkies(3);
  info.SessionWeather.AirTemp = 21.5f;
  info.SessionWeather.WindVel = 2.25f;
  info.SessionWeather.WindDir = 3.0f;
  info.SessionWeather.RelativeHumidity = 0.5f;
  info.SessionWeather.Rubber = channels::Rubber(5);
  // The order must stay that of the values in GoldenRow, which are matched by position. Each name
  // has to be a known channel, as the lookup's result is used unchecked.
  for (std::string_view name : {"speed", "gear", "absActive", "lap", "lapTime", "latitude", "longitude", "carState"}) {
    info.Channels.push_back({std::string(name), channels::ByName(name)->Type()});
  }
  info.Constants = {{"rpmRedline", 6800}, {"fuelCapacity", 38.5}, {"forwardGears", 4}};
  return info;
}

// Worked out from the index and not summed, so each time is the same on every run: i = 69 gives
// 101.15.
inline double GoldenTime(int i) { return 100.0 + i / 60.0; }

// One row of the golden stint, in channel order.
inline std::vector<double> GoldenRow(int i) {
  bool second = i >= kGoldenLapSplit;
  // Lap 2 starts 5 ms before its first sample, so the line is crossed between samples 39 and 40.
  // lapTime goes from 0.65 at sample 39 to 0.005 at sample 40, not to 0.
  double lapStart = second ? GoldenTime(kGoldenLapSplit) - 0.005 : GoldenTime(0);
  // Every value is passed as a double, whatever its channel's type. The integer division takes
  // gear from 1 up to 4 in steps of 20 samples, and carState is 1 at sample 40 alone.
  return {
      30.0 + 0.37 * i,                                    // speed
      static_cast<double>(1 + i / 20),                    // gear
      static_cast<double>(i % 7 == 0),                    // absActive
      second ? 2.0 : 1.0,                                 // lap
      GoldenTime(i) - lapStart,                           // lapTime
      50.4371 + i * 1e-6,                                 // latitude
      5.9714 - i * 2e-6,                                  // longitude
      static_cast<double>(i == kGoldenLapSplit ? 1 : 0),  // carState
  };
}

inline AttachedFile GoldenSetup() {
  return AttachedFile{1,
                      0,
                      "vee_baseline.sto",
                      "Baseline",
                      "{\"tyrePressure\":[110,110,105,105]}",
                      {0x53, 0x54, 0x4F, 0x00, 0x01, 0xFF, 0x7F, 0x80}};
}

// Writes the golden stint through `store`; the finished info.
inline Result<StintInfo> WriteGolden(Store& store) {
  // The first error ends the writing and is returned. The info is taken after Close, when the
  // stint is finished.
  auto writer = store.BeginStint(GoldenInfo());
  if (!writer) return Fail(writer.error());
  for (int i = 0; i < kGoldenSamples; ++i) {
    if (auto ok = (*writer)->Append(GoldenTime(i), GoldenRow(i)); !ok) return Fail(ok.error());
  }
  (*writer)->Attach(GoldenSetup());
  if (auto ok = (*writer)->Close(); !ok) return Fail(ok.error());
  return (*writer)->Info();
}

}  // namespace kivo::recording::testing
