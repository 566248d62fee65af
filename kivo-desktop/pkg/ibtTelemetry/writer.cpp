#include "pkg/ibtTelemetry/writer.h"

#include <cstring>

namespace kivo::ibtTelemetry {
namespace {

template <class T>
void Put(std::vector<std::byte>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

void PutText(std::vector<std::byte>& b, std::size_t at, std::string_view s, std::size_t width) {
  std::memcpy(b.data() + at, s.data(), std::min(s.size(), width));
}

}  // namespace

std::vector<std::byte> EncodeVarHeader(const VarSpec& spec) {
  std::vector<std::byte> b(144);
  Put(b, 0, spec.Type);
  Put(b, 4, spec.Offset);
  Put(b, 8, spec.Count);
  b[12] = std::byte{spec.CountAsTime ? std::uint8_t{1} : std::uint8_t{0}};
  PutText(b, 16, spec.Name, 32);
  PutText(b, 48, spec.Desc, 64);
  PutText(b, 112, spec.Unit, 32);
  return b;
}

std::vector<std::byte> EncodePrefix(const Layout& layout, std::int32_t firstTick) {
  const auto numVars = static_cast<std::int32_t>(layout.Vars.size());
  const std::int32_t varOffset = 144;
  const std::int32_t infoOffset = varOffset + 144 * numVars;
  const auto infoLen = static_cast<std::int32_t>(layout.SessionInfo.size());
  const std::int32_t recordsAt = infoOffset + infoLen;
  std::vector<std::byte> b(static_cast<std::size_t>(recordsAt));
  std::int32_t header[] = {layout.Version, layout.Status, layout.TickRate, 0,      infoLen,
                           infoOffset,     numVars,       varOffset,       1,      layout.BufLen};
  std::memcpy(b.data(), header, sizeof header);
  Put(b, 48, firstTick);
  Put(b, 52, recordsAt);
  const DiskSubHeader& d = layout.DiskSubHeader;
  Put(b, 112, d.SessionStartDate);
  Put(b, 120, d.SessionStartTime);
  Put(b, 128, d.SessionEndTime);
  Put(b, 136, d.SessionLapCount);
  Put(b, 140, d.SessionRecordCount);
  for (std::int32_t i = 0; i < numVars; ++i) {
    auto vh = EncodeVarHeader(layout.Vars[static_cast<std::size_t>(i)]);
    std::memcpy(b.data() + varOffset + 144 * i, vh.data(), vh.size());
  }
  std::memcpy(b.data() + infoOffset, layout.SessionInfo.data(), layout.SessionInfo.size());
  return b;
}

std::vector<std::byte> EncodeFile(const Layout& layout, std::span<const std::vector<std::byte>> records) {
  auto b = EncodePrefix(layout);
  for (const auto& r : records) b.insert(b.end(), r.begin(), r.end());
  return b;
}

}  // namespace kivo::ibtTelemetry
