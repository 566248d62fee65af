// Packing a version-1 blob into a form of exactly the same size that
// compresses far better, and unpacking it again.
//
// Version 2 stores every channel's samples as byte planes of successive
// differences. Version 3 does the same, except that float channels the
// format catalogue marks rounded are stored, when their values survive it,
// as bit planes of zigzagged second differences of the values scaled to
// integers (DataType 9). Headers are left as they are otherwise. Unpacking
// restores version 1; decimal channels come back rounded to their Dps
// decimals, which is the only loss.
#pragma once

#include <cstdint>
#include <span>

#include "pkg/base/error.h"
#include "pkg/kivotelemetry/format.h"

namespace kivo::kivotelemetry {

// Packs a version-1 blob to `version` (2 or 3). Fails with "not version 1
// telemetry" for anything else as input, and "unknown telemetry version <v>"
// for another target. A channel that cannot be stored as decimals falls back
// to byte planes; channels whose header does not describe samples inside
// the blob are copied unchanged. Headers that share samples so that their
// sizes add up to more than the blob holds fail with "channel <name> takes
// more bytes than the telemetry holds", in both directions.
Result<Bytes> Pack(std::span<const std::uint8_t> blob, int version);

// Pack to version 3, what the uploader sends.
Result<Bytes> Packed(std::span<const std::uint8_t> blob);

// A version-1 copy of any version: version 1 comes back as the same bytes,
// 2 and 3 are unpacked. Fails with "telemetry too short for its header",
// "unknown telemetry version <v>", or "channel \"<name>\" is decimal, but
// its scaling can't be undone".
Result<Bytes> Unpacked(std::span<const std::uint8_t> blob);

}  // namespace kivo::kivotelemetry
