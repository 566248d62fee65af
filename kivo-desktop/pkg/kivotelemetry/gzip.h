// gzip compression of blobs for upload, and decompression of what comes back.
#pragma once

#include <cstdint>
#include <span>

#include "pkg/base/error.h"
#include "pkg/kivotelemetry/format.h"

namespace kivo::kivotelemetry {

// A gzip stream of the bytes at the default compression level.
Result<Bytes> Gzipped(std::span<const std::uint8_t> bytes);

// When the bytes start with 1F 8B, the whole gzip stream decompressed (one
// or more members, read as one stream); otherwise the same bytes unchanged.
// A damaged or truncated stream fails with "gzip: <reason>".
Result<Bytes> Uncompressed(std::span<const std::uint8_t> bytes);

// True when the bytes start with the gzip magic 1F 8B.
bool IsGzip(std::span<const std::uint8_t> bytes);

}  // namespace kivo::kivotelemetry
