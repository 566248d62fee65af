/*
 * Turns a downloaded lap into one ready for comparison: uncompress, unpack, then decode to check
 * that it has usable distance data. The Lap keeps the unpacked bytes; the decoded form serves only
 * the check.
 */
#include "pkg/reference/prepare.h"

#include <cmath>

#include "pkg/kivotelemetry/decode.h"
#include "pkg/kivotelemetry/gzip.h"
#include "pkg/kivotelemetry/pack.h"

namespace kivo::reference {

std::size_t ForwardSamples(std::span<const double> lap_distance) {
  std::size_t i = 0;
  while (i < lap_distance.size() && lap_distance[i] > 0.5) ++i;  // the end of the lap before
  double last = -1;
  std::size_t count = 0;
  for (; i < lap_distance.size(); ++i) {
    double d = lap_distance[i];
    // A drop of over half a lap, such as 0.99 to 0.01, marks a new lap; smaller steps back are
    // skipped below.
    if (d < last - 0.5) break;  // the next lap began
    if (std::isnan(d) || d < 0 || d > 1 || !(d > last)) continue;
    last = d;
    ++count;
  }
  return count;
}

Result<Lap> Prepare(const Candidate& candidate, std::span<const std::uint8_t> downloaded) {
  auto plain = kivotelemetry::Uncompressed(downloaded);
  if (!plain) return std::unexpected(plain.error());
  auto v1 = kivotelemetry::Unpacked(*plain);
  if (!v1) return std::unexpected(v1.error());
  auto decoded = kivotelemetry::DecodeTelemetry(*v1);
  if (!decoded) return std::unexpected(decoded.error());
  auto distance = decoded->find("lapDistance");
  if (distance == decoded->end()) return Fail("the lap has no lap distance");
  // Two advancing samples are the least that span any distance.
  if (ForwardSamples(distance->second.Values) < 2) return Fail("the lap has too little telemetry");
  return Lap{candidate.ID(), candidate.Label(), candidate.LapTime, candidate.SourceName(), std::move(*v1)};
}

}  // namespace kivo::reference
