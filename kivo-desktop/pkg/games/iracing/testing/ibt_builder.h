// Small telemetry files for the adapter's tests: a fixed set of variables,
// a session info with a player, a user setup and a car setup tree, and
// records built one by one.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/ibtTelemetry/writer.h"

namespace kivo::iracing::testing {

// One record's values. The field widths are the ones Record copies, 8 bytes for the double and 4
// for each of the others, so changing a type here means changing the copy there and the entry in
// TestLayout.
struct Row {
  double SessionTime = 0;
  std::int32_t SessionNum = 0;
  float LapDistPct = 0;
  std::int32_t TrackSurface = 3;
  std::uint32_t Incidents = 0;
  float Speed = 0;
  std::int32_t Gear = 0;
};

// The session values a test may vary; everything else in the text is fixed by SessionInfoYaml.
struct SessionText {
  std::string TrackName = "spielberg gp";
  std::string CarPath = "mercedesw13";
  std::string SetupName = "race\\baseline.sto";
  std::string LoadType = "user";
  int Modified = 0;
  std::int64_t SubSessionID = 0;
};

// The values are pasted in without quoting or escaping, so one that holds a line break, or a colon
// followed by a space, would change the structure of the YAML.
inline std::string SessionInfoYaml(const SessionText& s) {
  return "---\nWeekendInfo:\n TrackName: " + s.TrackName +
         "\n TrackID: 268\n TrackLength: 4.3 km\n TrackDisplayName: Red Bull Ring\n TrackCleanup: 1\n"
         " TrackDynamicTrack: 0\n SubSessionID: " +
         std::to_string(s.SubSessionID) +
         "\n WeekendOptions:\n  WeatherType: Static\n  Skies: Clear\n  WindDirection: N\n  WindSpeed: 3.6 km/h\n"
         "  WeatherTemp: 20.5 C\n  RelativeHumidity: 40 %\n  FogLevel: 0 %\n  Date: 2024-05-18\n"
         "  TimeOfDay: 2:30 pm\nSessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n"
         "   SessionTrackRubberState: moderate usage\n - SessionNum: 1\n   SessionType: Lone Qualify\n"
         "DriverInfo:\n DriverCarIdx: 0\n DriverCarRedLine: 12000.000\n DriverCarGearNumForward: 8\n"
         " DriverSetupName: " +
         s.SetupName + "\n DriverSetupIsModified: " + std::to_string(s.Modified) +
         "\n DriverSetupLoadTypeName: " + s.LoadType +
         "\n Drivers:\n - CarIdx: 0\n   UserName: Test Driver\n   UserID: 4242\n   CarNumber: \"7\"\n"
         "   CarPath: " +
         s.CarPath +
         "\n   CarID: 195\n   CarScreenName: Mercedes W13\nCarSetup:\n UpdateCount: 3\n Tires:\n  LeftFront:\n"
         "   StartingPressure: 152.0 kPa\n   LastHotPressure: 160.1 kPa\n   LastTempsOMI: 80C, 82C, 84C\n"
         "   TreadRemaining: 100%, 100%, 100%\n Chassis:\n  Front:\n   WingAngle: 12\n   Balance: 0.5\n"
         "   Note: \"<fast> & light\"\n  Rear:\n   Springs: [1, 2, 3]\n...\n";
}

inline ibtTelemetry::Layout TestLayout(const SessionText& s) {
  ibtTelemetry::Layout layout;
  // The size of one record: the last variable starts at byte 28 and takes 4 bytes, which ends at
  // 32. Record allocates the same size.
  layout.BufLen = 32;
  // The second number of an entry is the byte offset where Record puts that value; the two lists
  // must change together.
  layout.Vars = {
      {5, 0, 1, false, "SessionTime", "", "s"},
      {2, 8, 1, false, "SessionNum", "", ""},
      {4, 12, 1, false, "LapDistPct", "", "%"},
      {2, 16, 1, false, "PlayerTrackSurface", "", ""},
      {3, 20, 1, false, "PlayerIncidents", "", ""},
      {4, 24, 1, false, "Speed", "", "m/s"},
      {2, 28, 1, false, "Gear", "", ""},
  };
  layout.SessionInfo = SessionInfoYaml(s);
  // Read as Unix seconds in UTC, this is the same day and time as Date and TimeOfDay in the
  // session info.
  layout.DiskSubHeader.SessionStartDate = 1716042600;
  return layout;
}

// The seven copies fill the record without a gap, 8 + 6 * 4 = 32 bytes, in the byte order of the
// host.
inline std::vector<std::uint8_t> Record(const Row& r) {
  std::vector<std::uint8_t> out(32);
  std::memcpy(out.data() + 0, &r.SessionTime, 8);
  std::memcpy(out.data() + 8, &r.SessionNum, 4);
  std::memcpy(out.data() + 12, &r.LapDistPct, 4);
  std::memcpy(out.data() + 16, &r.TrackSurface, 4);
  std::memcpy(out.data() + 20, &r.Incidents, 4);
  std::memcpy(out.data() + 24, &r.Speed, 4);
  std::memcpy(out.data() + 28, &r.Gear, 4);
  return out;
}

// Writes the file; `tail` extra bytes make a partly written last record.
inline void WriteIbt(const std::filesystem::path& path, const SessionText& s, const std::vector<Row>& rows,
                     std::size_t tail = 0) {
  std::vector<std::vector<std::uint8_t>> records;
  for (const Row& r : rows) records.push_back(Record(r));
  std::vector<std::uint8_t> bytes = ibtTelemetry::EncodeFile(TestLayout(s), records);
  // A tail of 1 to 31 bytes is less than one record; from 32 on it would be long enough to pass
  // for a whole one.
  bytes.resize(bytes.size() + tail, 0xAB);
  auto file = base::File::CreateTruncate(path);
  if (file) (void)file->Write(bytes);  // a short file fails the test that reads it
}

}  // namespace kivo::iracing::testing
