/*
 * Serialises a telemetry file into a byte vector. EncodePrefix works out the offsets first, then
 * writes the fixed 144-byte head, the variable table and the session text; EncodeFile appends the
 * records. The offsets are computed, not measured, so each width written must agree with the
 * constants used for them.
 */
#include "pkg/ibtTelemetry/writer.h"

#include "pkg/base/bytes.h"

namespace kivo::ibtTelemetry {
namespace {

void PutText(base::ByteWriter& w, std::string_view s, std::size_t width) {
  // Cutting first keeps the subtraction below from wrapping. Text that fills the whole width is
  // stored without a closing NUL.
  s = s.substr(0, width);
  w.Bytes(s);
  w.Bytes(std::string(width - s.size(), '\0'));
}

void PutVarHeader(base::ByteWriter& w, const VarSpec& spec) {
  w.I32LE(spec.Type);
  w.I32LE(spec.Offset);
  w.I32LE(spec.Count);
  w.U8(spec.CountAsTime ? 1 : 0);
  w.Bytes(std::string(3, '\0'));
  PutText(w, spec.Name, 32);
  PutText(w, spec.Desc, 64);
  PutText(w, spec.Unit, 32);
}

}  // namespace

std::vector<std::uint8_t> EncodeVarHeader(const VarSpec& spec) {
  std::vector<std::uint8_t> raw;
  base::ByteWriter w(raw);
  PutVarHeader(w, spec);
  return raw;
}

std::vector<std::uint8_t> EncodePrefix(const Layout& layout, std::int32_t firstTick) {
  const auto numVars = static_cast<std::int32_t>(layout.Vars.size());
  const std::int32_t varOffset = 144;
  // With 2 variables and 100 bytes of session text, the text starts at 144 + 288 = 432 and the
  // records at 532.
  const std::int32_t infoOffset = varOffset + 144 * numVars;
  const auto infoLen = static_cast<std::int32_t>(layout.SessionInfo.size());
  const std::int32_t recordsAt = infoOffset + infoLen;

  std::vector<std::uint8_t> raw;
  raw.reserve(static_cast<std::size_t>(recordsAt));
  base::ByteWriter w(raw);
  for (std::int32_t field :
       {layout.Version, layout.Status, layout.TickRate, 0, infoLen, infoOffset, numVars, varOffset, 1, layout.BufLen}) {
    w.I32LE(field);
  }
  w.Bytes(std::string(8, '\0'));
  // One buffer descriptor, then the three unused slots.
  w.I32LE(firstTick);
  w.I32LE(recordsAt);
  // The first 8 bytes finish the 16-byte descriptor begun above; the rest brings the prefix to
  // byte 112, from which the header's patch offsets count.
  w.Bytes(std::string(8 + 3 * 16, '\0'));
  const DiskSubHeader& d = layout.DiskSubHeader;
  w.U64LE(d.SessionStartDate);
  w.F64LE(d.SessionStartTime);
  w.F64LE(d.SessionEndTime);
  w.I32LE(d.SessionLapCount);
  w.I32LE(d.SessionRecordCount);
  for (const VarSpec& v : layout.Vars) PutVarHeader(w, v);
  w.Bytes(layout.SessionInfo);
  return raw;
}

std::vector<std::uint8_t> EncodeFile(const Layout& layout, std::span<const std::vector<std::uint8_t>> records) {
  auto b = EncodePrefix(layout);
  for (const auto& r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}

}  // namespace kivo::ibtTelemetry
