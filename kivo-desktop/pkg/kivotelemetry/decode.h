// Reading a lap's telemetry back into channel values.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "pkg/base/error.h"
#include "pkg/kivotelemetry/format.h"

namespace kivo::kivotelemetry {

using DecodedChannels = std::map<std::string, DecodedChannel, std::less<>>;

// Decompresses (when gzip), unpacks (versions 2 and 3) and decodes a lap's
// telemetry into its channels by name; a later channel with the same name
// replaces an earlier one. Headers are followed along their NextAddr chain.
// Never reads outside the blob, and its work is bounded by the blob's size:
// a truncated or inconsistent blob fails, a chain that comes back to a header
// fails, and so do headers whose sizes (70 bytes each plus their samples)
// add up to more than the blob holds. Any failure returns no channels. Errors:
//   "telemetry too short for its header"
//   "unknown telemetry version <v>"
//   "channel <i>'s header is outside the telemetry"
//   "channel <i>'s header comes round again"
//   "channel <name> takes more bytes than the telemetry holds"
//   "channel <name>'s samples are outside the telemetry"
//   "channel <name> has an unknown data type <type> (<len> bytes)"
// and those of Uncompressed and Unpacked.
Result<DecodedChannels> DecodeTelemetry(std::span<const std::uint8_t> bytes);

}  // namespace kivo::kivotelemetry
