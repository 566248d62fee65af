/*
 * Reads a telemetry file into memory in one pass: header, raw variable table, session-info text,
 * then the records as one contiguous block. Record hands out views into that block, so they last
 * no longer than the Replay they came from.
 */
#include "replay.h"

#include "pkg/base/bytes.h"

namespace kivo::fakeiracing {

// k must lie in 0 to count - 1; nothing here checks it. With a bufLen of 1000, record 3 is bytes
// 3000 to 3999.
std::span<const std::uint8_t> Replay::Record(std::int64_t k) const {
  return std::span(records).subspan(static_cast<std::size_t>(k * bufLen()), static_cast<std::size_t>(bufLen()));
}

Result<Replay> LoadReplay(const std::filesystem::path& path) {
  auto file = ibtTelemetry::IbtFile::Open(path);
  if (!file) return Fail(std::move(file.error()));
  auto ibt = ibtTelemetry::ReadIbtFile(*file);
  if (!ibt) return Fail(Wrap(std::move(ibt.error()), path.string()));
  auto size = file->Size();
  if (!size) return Fail(Wrap(std::move(size.error()), path.string()));
  // Tested before the buffers are sized, so an oversized file costs no memory.
  if (*size > kMaxReplayBytes) return Fail(Errorf("{}: too large to replay ({} bytes)", path.string(), *size));

  Replay r;
  r.ibt = std::move(*ibt);
  const auto& h = r.ibt.Header;
  if (h.NumVars <= 0 || h.BufLen <= 0) return Fail(Errorf("{}: no variables or records to replay", path.string()));
  r.varTable.resize(static_cast<std::size_t>(144 * h.NumVars));
  if (auto ok = file->ReadFullAt(r.varTable, h.VarHeaderOffset); !ok)
    return Fail(Wrap(std::move(ok.error()), path.string()));
  std::string info(static_cast<std::size_t>(h.SessionInfoLen), '\0');
  if (auto ok = file->ReadFullAt(base::AsWritableBytes(info), h.SessionInfoOffset); !ok) {
    return Fail(Wrap(std::move(ok.error()), path.string()));
  }
  while (!info.empty() && info.back() == '\0') info.pop_back();
  r.sessionInfo = std::move(info);

  r.count = ibtTelemetry::RecordCount(r.ibt, *size);
  // Refusing an empty file here is what lets Record(0) be read below.
  if (r.count == 0) return Fail(Errorf("{}: no records to replay", path.string()));
  if (auto ok = ibtTelemetry::ReadRecords(*file, r.ibt, 0, r.count, r.records); !ok) {
    return Fail(Wrap(std::move(ok.error()), path.string()));
  }
  // A file without SessionTick is still accepted, and firstTick stays 0.
  if (auto it = r.ibt.VarHeaders.find("SessionTick"); it != r.ibt.VarHeaders.end()) {
    if (auto v = ibtTelemetry::ValueAt(r.Record(0), it->second, 0)) r.firstTick = static_cast<std::int32_t>(*v);
  }
  return r;
}

}  // namespace kivo::fakeiracing
