// gzip streams: compression at the default level, and decompression whose
// output is bounded by a limit the caller gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/base/error.h"

namespace kivo::base {

// True when the bytes start with the gzip magic 1F 8B.
bool IsGzip(std::span<const std::uint8_t> bytes);

// A gzip stream of the bytes at the default compression level.
Result<std::vector<std::uint8_t>> Gzip(std::span<const std::uint8_t> bytes);

// The whole stream decompressed (members that follow one another read as one
// stream). The output is sized from the stream's trailer, never beyond
// `limit`; a stream that would give more than `limit` bytes fails with
// "gzip: output exceeds the limit of N bytes", a damaged or truncated one
// with "gzip: <reason>".
Result<std::vector<std::uint8_t>> Gunzip(std::span<const std::uint8_t> bytes, std::size_t limit);

}  // namespace kivo::base
