/*
 * Converts the blob head and the channel headers between structs and big-endian bytes, and holds
 * the units and scaling of the known channel names. The append functions write fields one after
 * the other while the read functions load them from fixed offsets, so a change of order or width
 * has to be made on both sides. Each read checks the length once and then loads without further
 * checks. The format table is built at its first use and shared by all later lookups.
 */
#include "pkg/kivotelemetry/format.h"

#include <algorithm>
#include <initializer_list>

#include "pkg/base/bytes.h"
#include "pkg/kivotelemetry/endian.h"

namespace kivo::kivotelemetry {
namespace {

using detail::Load;
constexpr auto kBig = std::endian::big;

// Looks for the last byte that is not NUL, so a field filled to its end needs no terminator and a
// NUL inside the text is kept. The view points into the field and must not outlive it.
std::string_view FixedText(std::span<const char> field) {
  std::string_view text(field.data(), field.size());
  auto end = text.find_last_not_of('\0');
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

template <std::size_t N>
void SetFixed(std::array<char, N>& field, std::string_view text) {
  // Clears what a longer earlier text left behind: "gear" set over "latitude" would otherwise read
  // as "geartude".
  field.fill('\0');
  // Text of N bytes or more fills the field and leaves no NUL. The cut counts bytes, not
  // characters.
  std::copy_n(text.begin(), std::min(text.size(), N), field.begin());
}

// std::less<> lets find take a string_view without building a std::string for each lookup.
std::map<std::string, ChannelFormat, std::less<>> BuildFormats() {
  std::map<std::string, ChannelFormat, std::less<>> formats;
  auto add = [&](std::initializer_list<const char*> names, const char* unit, std::uint16_t mul, std::uint16_t dps,
                 bool rounded) {
    // Each entry gets Shift 0 and Scale 1; only unit, Mul, Dps and rounding differ between the
    // groups below.
    for (const char* name : names) formats[name] = ChannelFormat{unit, 0, mul, 1, dps, rounded};
  };
  // Mul 100 turns a stored fraction into percent: 0.25 decodes to 25.
  add({"brake", "throttle", "clutch"}, "%", 100, 2, true);
  add({"steeringAngle"}, "rad", 1, 5, true);
  add({"speed"}, "m/s", 1, 3, true);
  add({"time"}, "s", 1, 4, false);
  add({"lapDistance"}, "%", 1, 7, true);
  add({"latitude", "longitude"}, "deg", 1, 9, true);
  add({"gear"}, "", 1, 0, false);
  add({"fuelLevel"}, "l", 1, 5, true);
  add({"latAccel", "longAccel"}, "m/s^2", 1, 2, true);
  add({"latVelocity"}, "m/s", 1, 4, true);
  add({"steeringTorque"}, "N*m", 1, 2, true);
  add({"roll", "pitch", "yaw"}, "rad", 1, 5, true);
  add({"rpm"}, "rev/min", 1, 0, true);
  add({"absActive"}, "", 1, 0, false);
  add({"tyreTempLFInner", "tyreTempLFMiddle", "tyreTempLFOuter", "tyreTempRFInner", "tyreTempRFMiddle",
       "tyreTempRFOuter", "tyreTempLRInner", "tyreTempLRMiddle", "tyreTempLROuter", "tyreTempRRInner",
       "tyreTempRRMiddle", "tyreTempRROuter"},
      "C", 1, 2, true);
  add({"tyrePressureLF", "tyrePressureRF", "tyrePressureLR", "tyrePressureRR"}, "kPa", 1, 2, true);
  add({"wheelSpeedLF", "wheelSpeedRF", "wheelSpeedLR", "wheelSpeedRR"}, "m/s", 1, 3, true);
  add({"rideHeightLF", "rideHeightRF", "rideHeightLR", "rideHeightRR", "rideHeightSplitter"}, "m", 1, 5, true);
  add({"shockDeflLF", "shockDeflRF", "shockDeflLR", "shockDeflRR"}, "m", 1, 5, true);
  add({"shockVelLF", "shockVelRF", "shockVelLR", "shockVelRR"}, "m/s", 1, 4, true);
  add({"airTemp", "trackTemp"}, "C", 1, 2, true);
  add({"windVel"}, "m/s", 1, 3, true);
  add({"windDir"}, "rad", 1, 3, true);
  return formats;
}

}  // namespace

std::string_view Channel::NameText() const { return FixedText(Name); }
std::string_view Channel::UnitText() const { return FixedText(Unit); }
void Channel::SetName(std::string_view name) { SetFixed(Name, name); }
void Channel::SetUnit(std::string_view unit) { SetFixed(Unit, unit); }

void AppendTelemetryHeader(Bytes& out, const TelemetryHeader& header) {
  base::ByteWriter w(out);
  w.U8(header.Version);
  w.U16BE(header.NumChannels);
  w.U32BE(header.ContentLen);
}

void AppendChannel(Bytes& out, const Channel& c) {
  base::ByteWriter w(out);
  w.U32BE(c.NextAddr);
  w.U32BE(c.DataPtr);
  w.U32BE(c.NData);
  // Bytes 12 to 25 of the header. The order in this list is the order in the blob and has to match
  // the offsets in ReadChannel.
  for (std::uint16_t v : {c.DataType, c.DataLen, c.Freq, c.Shift, c.Mul, c.Scale, c.Dps}) w.U16BE(v);
  // Writes the whole arrays, padding included, so the header comes to 26 + 32 + 12 = 70 bytes
  // whatever the text lengths.
  w.Bytes(std::string_view(c.Name.data(), c.Name.size()));
  w.Bytes(std::string_view(c.Unit.data(), c.Unit.size()));
}

Result<TelemetryHeader> ReadTelemetryHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kTelemetryHeaderSize) return Fail("telemetry too short for its header");
  // Takes the fields as they stand: judging the version and comparing ContentLen with the bytes at
  // hand is left to the caller.
  return TelemetryHeader{bytes[0], Load<std::uint16_t>(&bytes[1], kBig), Load<std::uint32_t>(&bytes[3], kBig)};
}

Result<Channel> ReadChannel(std::span<const std::uint8_t> bytes) {
  // This one check covers every load below, the last being Unit in bytes 58 to 69. Bytes after the
  // first 70 are ignored, so a longer span may be passed.
  if (bytes.size() < kChannelHeaderSize) return Fail("channel header too short");
  const std::uint8_t* p = bytes.data();
  Channel c;
  c.NextAddr = Load<std::uint32_t>(p, kBig);
  c.DataPtr = Load<std::uint32_t>(p + 4, kBig);
  c.NData = Load<std::uint32_t>(p + 8, kBig);
  c.DataType = Load<std::uint16_t>(p + 12, kBig);
  c.DataLen = Load<std::uint16_t>(p + 14, kBig);
  c.Freq = Load<std::uint16_t>(p + 16, kBig);
  c.Shift = Load<std::uint16_t>(p + 18, kBig);
  c.Mul = Load<std::uint16_t>(p + 20, kBig);
  c.Scale = Load<std::uint16_t>(p + 22, kBig);
  c.Dps = Load<std::uint16_t>(p + 24, kBig);
  std::copy_n(p + 26, c.Name.size(), c.Name.begin());
  std::copy_n(p + 58, c.Unit.size(), c.Unit.begin());
  return c;
}

const std::map<std::string, ChannelFormat, std::less<>>& ChannelFormats() {
  // A function-local static is initialised once even when threads race for the first call, and the
  // returned reference stays valid until static destruction.
  static const auto formats = BuildFormats();
  return formats;
}

ChannelFormat FormatOf(std::string_view name) {
  const auto& formats = ChannelFormats();
  // The match is exact and case-sensitive: "speed" is found, "Speed" gets the default format.
  auto it = formats.find(name);
  if (it == formats.end()) return ChannelFormat{};
  return it->second;
}

}  // namespace kivo::kivotelemetry
