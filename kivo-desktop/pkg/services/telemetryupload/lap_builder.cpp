/*
 * Turns one recorded stint into laps ready for upload. LapsFromRecording reads the needed channels
 * and the attached files from the store, lets recording::Laps cut the samples into spans, and
 * fills one kivotelemetry::Lap per span through a LapReader over those samples. Sample indexes are
 * shared: the same index addresses the time column and the channel columns, and spans are
 * inclusive index ranges into them. A store error ends the work without any laps, while a channel
 * that was not recorded is left out of the telemetry or read as NaN.
 */
#include "pkg/services/telemetryupload/lap_builder.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"

namespace kivo::telemetryupload {
namespace {

using kivotelemetry::ChannelWithData;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::string_view kTime = "time";
constexpr std::string_view kStintName = "Kivo";

// The channels a lap's telemetry may hold, in the order they are written. The array size must
// follow the list: with a larger size the spare entries would be empty names.
constexpr std::array<std::string_view, 57> kLapChannels = {"brake",
                                                           "throttle",
                                                           "clutch",
                                                           "steeringAngle",
                                                           "speed",
                                                           "time",
                                                           "lapDistance",
                                                           "longitude",
                                                           "latitude",
                                                           "gear",
                                                           "fuelLevel",
                                                           "latAccel",
                                                           "longAccel",
                                                           "latVelocity",
                                                           "steeringTorque",
                                                           "roll",
                                                           "pitch",
                                                           "yaw",
                                                           "rpm",
                                                           "absActive",
                                                           "tyreTempLFInner",
                                                           "tyreTempLFMiddle",
                                                           "tyreTempLFOuter",
                                                           "tyreTempRFInner",
                                                           "tyreTempRFMiddle",
                                                           "tyreTempRFOuter",
                                                           "tyreTempLRInner",
                                                           "tyreTempLRMiddle",
                                                           "tyreTempLROuter",
                                                           "tyreTempRRInner",
                                                           "tyreTempRRMiddle",
                                                           "tyreTempRROuter",
                                                           "tyrePressureLF",
                                                           "tyrePressureRF",
                                                           "tyrePressureLR",
                                                           "tyrePressureRR",
                                                           "wheelSpeedLF",
                                                           "wheelSpeedRF",
                                                           "wheelSpeedLR",
                                                           "wheelSpeedRR",
                                                           "rideHeightLF",
                                                           "rideHeightRF",
                                                           "rideHeightLR",
                                                           "rideHeightRR",
                                                           "rideHeightSplitter",
                                                           "shockDeflLF",
                                                           "shockDeflRF",
                                                           "shockDeflLR",
                                                           "shockDeflRR",
                                                           "shockVelLF",
                                                           "shockVelRF",
                                                           "shockVelLR",
                                                           "shockVelRR",
                                                           "airTemp",
                                                           "trackTemp",
                                                           "windVel",
                                                           "windDir"};

// Channels read for the lap's own fields as well as its telemetry. Five of them are also in
// kLapChannels.
constexpr std::array<std::string_view, 12> kLapReadChannels = {
    "lap",         "lapTime", "carState", "fuelLevel",        "skies",   "trackTemp", "airTemp",
    "airPressure", "windVel", "windDir",  "relativeHumidity", "fogLevel"};

// carState bits.
constexpr std::int64_t kCarInPitStall = 2;
constexpr std::int64_t kCarOffTrack = 4;
constexpr std::int64_t kCarContact = 8;

// Joins both lists without duplicates: 12 names, plus 57 less "time" and the five shared ones,
// makes 63.
std::vector<std::string> NamesToRead() {
  std::vector<std::string> names(kLapReadChannels.begin(), kLapReadChannels.end());
  for (std::string_view name : kLapChannels) {
    // Time is not requested as a channel because it arrives separately, in Samples::Times.
    if (name == kTime || std::ranges::find(names, name) != names.end()) continue;
    names.emplace_back(name);
  }
  return names;
}

// A value truncated toward zero; out-of-range values are clamped, as only
// their low bits are read.
std::int64_t TruncatedI64(double v) {
  // The bound sits just below 2^63 (about 9.223e18), since casting a double that doesn't fit is
  // undefined. NaN fails both comparisons and would reach the cast, so callers must rule it out
  // first.
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int32_t StoredI32(double v) {
  constexpr std::int32_t kMissing = std::numeric_limits<std::int32_t>::min();
  if (std::isnan(v)) return kMissing;
  const double t = std::trunc(v);
  if (t < -2147483648.0 || t > 2147483647.0) return kMissing;
  return static_cast<std::int32_t>(t);
}

// Rounds down to the earlier second, also before the epoch: -0.5 s gives -1. No time gives 0.
std::int64_t WholeSeconds(const std::optional<base::WallTime>& at) {
  if (!at) return 0;
  return std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count();
}

// Takes the file by value so that a caller can move it in and its contents are passed along rather
// than copied.
kivotelemetry::FileDataV2 FileData(recording::AttachedFile f) {
  return {.Name = std::move(f.Name),
          .DisplayName = std::move(f.DisplayName),
          .FileCompression = f.Compression,
          .FileType = f.Type,
          .SetupData = std::move(f.SetupData),
          .Data = std::move(f.Data)};
}

// Decides where a file goes: setups are attached to the laps, the rest to the session. A file of
// type 0 counts as a setup when it has no name.
bool IsSetup(const kivotelemetry::FileDataV2& f) { return f.FileType == 1 || (f.FileType == 0 && f.Name.empty()); }

// How a recorded channel is stored in the telemetry: 32-bit integers, or
// floats of 4 or 8 bytes.
struct Storage {
  std::uint16_t DataType;
  std::uint16_t DataLen;
};

// The name must be "time" or a recorded channel, as the lookup result is used unchecked; Telemetry
// filters its names accordingly.
Storage StorageOf(const recording::Samples& samples, std::string_view name) {
  if (name == kTime) return {kivotelemetry::kDataTypeFloat, 8};
  auto it = samples.Channels.find(std::string(name));
  switch (it->second.Type) {
    // 64-bit integers are narrowed too, so a value outside the 32-bit range is stored as
    // StoredI32's missing mark.
    case channels::Type::kBool:
    case channels::Type::kI32:
    case channels::Type::kI64:
      return {kivotelemetry::kDataTypeInt, 4};
    case channels::Type::kF32:
      return {kivotelemetry::kDataTypeFloat, 4};
    case channels::Type::kF64:
      break;
  }
  return {kivotelemetry::kDataTypeFloat, 8};
}

// Writes the values back to back in little-endian order. The result must be exactly count times
// DataLen bytes, because Telemetry places the next channel by its size: 60 values of 4 bytes take
// 240.
kivotelemetry::Bytes Encode(std::span<const double> values, Storage storage) {
  kivotelemetry::Bytes out;
  out.reserve(values.size() * storage.DataLen);
  base::ByteWriter w(out);
  for (double v : values) {
    if (storage.DataType == kivotelemetry::kDataTypeInt) {
      w.I32LE(StoredI32(v));
    } else if (storage.DataLen == 4) {
      w.F32LE(static_cast<float>(v));
    } else {
      w.F64LE(v);
    }
  }
  return out;
}

}  // namespace

// NaN stands for both an unrecorded channel and an index past the column's end, so callers can ask
// without checking first.
double LapReader::Value(std::string_view name, std::size_t sample) const {
  auto it = samples_.Values.find(std::string(name));
  if (it == samples_.Values.end() || sample >= it->second.size()) return std::nan("");
  return it->second[sample];
}

// The first and last spans are marked incomplete, as the recording may begin or end partway
// through them; a lone span is both. The other flags come from carState, and more than one can be
// set.
std::int64_t LapReader::Flags(std::span<const recording::LapSpan> spans, std::size_t k) const {
  auto state = [&](std::size_t i) -> std::optional<std::int64_t> {
    const double v = Value("carState", i);
    if (std::isnan(v)) return std::nullopt;
    return TruncatedI64(v);
  };
  // A missing state counts as the bit being clear, so going from no value to "in the pit stall" is
  // taken as an entry.
  auto has = [](std::optional<std::int64_t> s, std::int64_t bit) { return s && (*s & bit) != 0; };

  std::int64_t flags = (k == 0 || k + 1 == spans.size()) ? kivotelemetry::LapIncomplete : 0;
  if (k + 1 < spans.size()) {
    // An in lap is recognised at the boundary: the car is in the stall at the next lap's first
    // sample but was not one sample before. Testing f > 0 first keeps f - 1 from wrapping around.
    const std::size_t f = spans[k + 1].First;
    if (f > 0 && has(state(f), kCarInPitStall) && !has(state(f - 1), kCarInPitStall)) {
      flags |= kivotelemetry::LapInLap;
    }
  }
  const std::size_t n = samples_.Times.size();
  // Each sample is compared with the one after it, so states 2, 2, 0 mark an out lap at the
  // second. The i + 1 < n bound matters: past the end the state is missing, which would make a
  // recording that ends in the stall look like a departure.
  for (std::size_t i = spans[k].First; i <= spans[k].Last && i + 1 < n; ++i) {
    const auto s = state(i);
    if (has(s, kCarInPitStall) && !has(state(i + 1), kCarInPitStall)) flags |= kivotelemetry::LapOutLap;
    if (has(s, kCarOffTrack)) flags |= kivotelemetry::LapOffTrack;
    if (has(s, kCarContact)) flags |= kivotelemetry::LapContact;
  }
  return flags;
}

// Missing skies become 0 instead of StoredI32's missing mark; the float fields stay NaN.
kivotelemetry::LapWeather LapReader::Weather(std::size_t e) const {
  auto f = [&](std::string_view name) { return static_cast<float>(Value(name, e)); };
  const double skies = Value("skies", e);
  return {.Skies = std::isnan(skies) ? 0 : StoredI32(skies),
          .TrackTemp = f("trackTemp"),
          .AirTemp = f("airTemp"),
          .AirPressure = f("airPressure"),
          .WindVel = f("windVel"),
          .WindDir = f("windDir"),
          .RelativeHumidity = f("relativeHumidity"),
          .FogLevel = f("fogLevel")};
}

// Both indexes are inclusive and first must not exceed last, or the unsigned sample count wraps:
// 120 to 179 gives 60 samples. Columns must reach at least to last.
std::vector<ChannelWithData> LapReader::Telemetry(std::size_t first, std::size_t last) const {
  std::vector<std::string_view> names;
  for (std::string_view name : kLapChannels) {
    // The names are settled before any offset is computed, because their number decides where the
    // data begins.
    if (name == kTime || samples_.Channels.contains(std::string(name))) names.push_back(name);
  }
  const std::size_t n_data = last - first + 1;
  std::vector<ChannelWithData> out;
  out.reserve(names.size());
  // Sample data begins after 7 bytes plus 70 per channel: with three channels, at 217.
  std::uint32_t data_ptr = static_cast<std::uint32_t>(7 + 70 * names.size());
  for (std::size_t j = 0; j < names.size(); ++j) {
    const std::string_view name = names[j];
    const Storage storage = StorageOf(samples_, name);
    const std::vector<double>& column = name == kTime ? samples_.Times : samples_.Values.at(std::string(name));
    const kivotelemetry::ChannelFormat format = kivotelemetry::FormatOf(name);
    ChannelWithData c;
    // With three channels these are 77, 147 and 217, so the last one equals the start of the data.
    c.Channel.NextAddr = static_cast<std::uint32_t>(7 + 70 * (j + 1));
    c.Channel.DataPtr = data_ptr;
    c.Channel.NData = static_cast<std::uint32_t>(n_data);
    c.Channel.DataType = storage.DataType;
    c.Channel.DataLen = storage.DataLen;
    c.Channel.Freq = 60;
    c.Channel.Shift = format.Shift;
    c.Channel.Mul = format.Mul;
    c.Channel.Scale = format.Scale;
    c.Channel.Dps = format.Dps;
    c.Channel.SetName(name);
    c.Channel.SetUnit(format.Unit);
    c.Data = Encode(std::span(column).subspan(first, n_data), storage);
    // Moves on by the bytes really encoded: after 60 four-byte samples at 217, the next channel's
    // data starts at 457.
    data_ptr += static_cast<std::uint32_t>(c.Data.size());
    out.push_back(std::move(c));
  }
  return out;
}

Result<StintLaps> LapsFromRecording(recording::Store& store, std::uint16_t sim_id, std::uint16_t car_id,
                                    std::uint16_t track_id, const recording::StintInfo& stint) {
  // Infinite bounds ask for the whole stint, since laps are cut from all its samples together. An
  // error fails the stint instead of building laps from part of it.
  recording::Partial<recording::Samples> samples = store.Read(stint, -kInf, kInf, NamesToRead());
  if (!samples.ok()) return Fail(*samples.error);
  recording::Partial<std::vector<recording::AttachedFile>> attached = store.Files(stint);
  if (!attached.ok()) return Fail(*attached.error);

  StintLaps out;
  std::vector<kivotelemetry::FileDataV2> lap_files;
  // Setups are gathered first and later copied into the laps; other files are returned once for
  // the stint.
  for (recording::AttachedFile& f : attached.value) {
    kivotelemetry::FileDataV2 file = FileData(std::move(f));
    (IsSetup(file) ? lap_files : out.SessionFiles).push_back(std::move(file));
  }

  const recording::Samples& s = samples.value;
  const std::vector<recording::LapSpan> spans = recording::Laps(s);
  const LapReader reader(s);
  // Taken once, so the laps of a stint share the same base. Without a recording time it is 0, and
  // StartTime is then just the offset into the stint.
  const std::int64_t recorded_at = WholeSeconds(stint.RecordedAt);
  out.Laps.reserve(spans.size());
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const recording::LapSpan& span = spans[k];
    // The sample where the lap ends: the next lap's first, or its own last when no lap follows.
    // With spans 0-99 and 100-199 it is 100, then 199, so one lap's final fuel equals the next
    // one's starting fuel.
    const std::size_t e = k + 1 < spans.size() ? spans[k + 1].First : span.Last;
    kivotelemetry::Lap lap;
    lap.Version = 3;
    lap.SimId = sim_id;
    lap.CarId = car_id;
    lap.TrackId = track_id;
    // Shifts the span from the stint's clock to the recording time: recorded at 1000, with the
    // stint starting at 50 and the span at 62.5, gives 1012.5.
    lap.StartTime = static_cast<double>(recorded_at) + (span.Start - stint.Start);
    lap.LapTime = span.End - span.Start;
    lap.FuelAtStart = static_cast<float>(reader.Value("fuelLevel", span.First));
    lap.FuelAtEnd = static_cast<float>(reader.Value("fuelLevel", e));
    lap.Flags = reader.Flags(spans, k);
    lap.SimDate = stint.SimDate;
    lap.RealDate = recorded_at;
    lap.Weather = reader.Weather(e);
    lap.SessionWeather = stint.SessionWeather;
    // Copied, not moved, because the following laps need the same setups.
    lap.Files = lap_files;
    lap.Telemetry = reader.Telemetry(span.First, span.Last);
    lap.SessionId = stint.SessionKey;
    lap.StintName = kStintName;
    out.Laps.push_back({.Number = span.Number, .Lap = std::move(lap)});
  }
  return out;
}

}  // namespace kivo::telemetryupload
