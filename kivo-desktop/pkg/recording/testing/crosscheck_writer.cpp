// Writes stints through the store into the folder given as the only
// argument and prints, as JSON on stdout, what the store reads back from
// them: the cross-check's Python reader must find the same in the files.
// Numbers are given as the hex of their 64-bit pattern so NaN and
// infinities compare exactly.
#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/base/encoding.h"
#include "pkg/base/json.h"
#include "pkg/recording/folder.h"
#include "pkg/recording/testing/golden.h"

namespace rec = kivo::recording;
using nlohmann::ordered_json;

namespace {

// The bit pattern also keeps the sign of zero: 0 gives 0000000000000000 and -0.0 gives
// 8000000000000000, though the two compare equal as doubles.
std::string Bits(double v) { return fmt::format("{:016x}", std::bit_cast<std::uint64_t>(v)); }

// Every type with the values that stress its encoding.
kivo::Result<rec::StintInfo> WriteEdges(rec::Store& store, int samples) {
  rec::StintInfo info;
  info.Sim = "iracing";
  info.SessionKey = "local-20240305-120000";
  info.SessionNum = -1;
  info.CarID = -7;
  info.TrackID = 1LL << 40;
  // 65534 bytes plus one two-byte UTF-8 character make 65536, one more than a 16-bit length can
  // count. A cut at 65535 bytes would split that last character.
  info.CarName = std::string(65534, 'c') + "\xC3\xA9";
  info.Source = "live";
  info.RecordedAt = kivo::base::WallTime(std::chrono::seconds(1709640000));
  using T = kivo::channels::Type;
  info.Channels = {{"b", T::kBool}, {"i32", T::kI32}, {"i64", T::kI64}, {"f32", T::kF32}, {"f64", T::kF64}};
  auto writer = store.BeginStint(info);
  if (!writer) return kivo::Fail(writer.error());
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The values lie at the limits of the five types: 3e9 overflows an i32 but not an i64, 1e19
  // overflows an i64, and 1e39 is beyond a float. -1e-310 is a subnormal double that a float can
  // only round to zero, and 2147483647.5 lies half a step above the largest i32.
  const double specials[] = {0, -0.0, nan, inf, -inf, 2.9, -2.9, 3e9, -3e9, 1e19, 1e39, 0.1, -1e-310, 2147483647.5};
  for (int i = 0; i < samples; ++i) {
    // After the 14 specials come fractional values that rise through zero: i = 14 gives
    // -56790.1188 and i = 60 gives 0.
    double v = i < static_cast<int>(std::size(specials)) ? specials[i] : (i - 60) * 1234.5678;
    // The same value goes to all five channels, so each type has to encode each special.
    std::vector<double> row(info.Channels.size(), v);
    if (auto ok = (*writer)->Append(i * 0.25, row); !ok) return kivo::Fail(ok.error());
  }
  (*writer)->Attach({2, 1, "lap1.blap", "Lap 1", "", std::vector<std::uint8_t>(5000, 0xAB)});
  (*writer)->Attach({3, 0, "", "", std::string(70000, 's'), {}});
  if (auto ok = (*writer)->Close(); !ok) return kivo::Fail(ok.error());
  return (*writer)->Info();
}

// Takes the stint's fields from `info`, but its samples and attached files from the store, so
// those two parts show what was really read back. An error from either read fails the whole
// description.
kivo::Result<ordered_json> Describe(rec::Store& store, const rec::StintInfo& info) {
  ordered_json j;
  j["id"] = info.ID;
  // Must follow the store's own layout, since the path is put together here and not asked of the
  // store.
  j["path"] =
      (store.Root() / rec::folderName(info.Sim) / rec::folderName(info.SessionKey) / (info.ID + ".rec")).string();
  j["sim"] = info.Sim;
  j["sessionKey"] = info.SessionKey;
  j["sessionNum"] = info.SessionNum;
  j["carId"] = info.CarID;
  j["trackId"] = info.TrackID;
  // Hex carries a name's bytes unchanged even where they aren't valid UTF-8, which a JSON string
  // can't hold.
  j["carNameHex"] = kivo::base::HexEncode(info.CarName);
  j["trackNameHex"] = kivo::base::HexEncode(info.TrackName);
  j["source"] = info.Source;
  j["recordedBy"] = info.RecordedBy;
  j["uploadAllowed"] = info.UploadAllowed;
  j["recordedAt"] = info.RecordedAt
                        ? std::chrono::duration_cast<std::chrono::seconds>(info.RecordedAt->time_since_epoch()).count()
                        : 0;
  j["simDate"] = info.SimDate;
  const auto& w = info.SessionWeather;
  // The weather is an array without names, so the reader depends on this order.
  j["weather"] = {static_cast<int>(w.WeatherType),
                  static_cast<int>(w.DynamicTrack),
                  static_cast<int>(w.TrackCleanup),
                  static_cast<int>(w.Skies),
                  Bits(w.AirTemp),
                  Bits(w.WindVel),
                  Bits(w.WindDir),
                  Bits(w.RelativeHumidity),
                  Bits(w.FogLevel),
                  static_cast<int>(w.Rubber)};
  j["start"] = Bits(info.Start);
  j["end"] = Bits(info.End);
  j["constants"] = ordered_json::object();
  for (const auto& [name, value] : info.Constants) j["constants"][name] = Bits(value);
  std::vector<std::string> names;
  j["channels"] = ordered_json::array();
  for (const auto& c : info.Channels) {
    // A string and a number in braces become a two-element array here, [name, type], not an
    // object.
    j["channels"].push_back({c.Name, static_cast<int>(c.Type)});
    names.push_back(c.Name);
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Infinite bounds ask for the whole stint without relying on its Start and End.
  auto samples = store.Read(info, -inf, inf, names);
  if (!samples.ok()) return kivo::Fail(*samples.error);
  for (double t : samples.value.Times) j["times"].push_back(Bits(t));
  for (const auto& name : names) {
    ordered_json column = ordered_json::array();
    for (double v : samples.value.Values[name]) column.push_back(Bits(v));
    j["values"][name] = column;
  }
  auto files = store.Files(info);
  if (!files.ok()) return kivo::Fail(*files.error);
  j["files"] = ordered_json::array();
  for (const auto& f : files.value) {
    // Braced pairs that each begin with a string become one JSON object per file.
    j["files"].push_back({{"type", f.Type},
                          {"compression", f.Compression},
                          {"nameHex", kivo::base::HexEncode(f.Name)},
                          {"displayNameHex", kivo::base::HexEncode(f.DisplayName)},
                          {"setupDataHex", kivo::base::HexEncode(f.SetupData)},
                          {"dataHex", kivo::base::HexEncode(f.Data)}});
  }
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: crosscheck_writer <folder>\n";
    return 2;
  }
  auto store = rec::Store::Open(argv[1], {});
  if (!store) {
    std::cerr << store.error().message() << "\n";
    return 1;
  }
  // A braced list is evaluated left to right, so the golden stint is written first and the output
  // keeps this order. All four writes run before the loop below looks at the first error.
  std::vector<kivo::Result<rec::StintInfo>> written = {rec::testing::WriteGolden(**store), WriteEdges(**store, 128),
                                                       WriteEdges(**store, 64), WriteEdges(**store, 130)};
  ordered_json out = ordered_json::array();
  for (const auto& info : written) {
    if (!info) {
      std::cerr << info.error().message() << "\n";
      return 1;
    }
    auto described = Describe(**store, *info);
    if (!described) {
      std::cerr << described.error().message() << "\n";
      return 1;
    }
    out.push_back(std::move(*described));
  }
  // Printed only once every stint has been described, so a failure leaves stdout empty and shows
  // in the exit code and on stderr.
  std::cout << kivo::base::DumpJsonIndented(out, 1) << "\n";
  (*store)->Close();
  return 0;
}
