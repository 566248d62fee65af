// gzip compression of blobs for upload, and decompression of what comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/base/error.h"
#include "pkg/base/gzip.h"
#include "pkg/kivotelemetry/format.h"

namespace kivo::kivotelemetry {

// The most a lap blob may decompress to. A lap of 65 eight-byte channels at
// 60 Hz that lasts half an hour (a slow lap with a long stop in it) is 56 MB;
// downloaded blobs are outside input, and this keeps one from asking for more.
inline constexpr std::size_t kMaxUncompressedLap = 64 << 20;

// A gzip stream of the bytes at the default compression level.
Result<Bytes> Gzipped(std::span<const std::uint8_t> bytes);

// When the bytes start with 1F 8B, the whole gzip stream decompressed (one
// or more members, read as one stream); otherwise the same bytes unchanged.
// A damaged or truncated stream fails with "gzip: <reason>", one that would
// give more than kMaxUncompressedLap bytes with "gzip: output exceeds the
// limit of 67108864 bytes".
Result<Bytes> Uncompressed(std::span<const std::uint8_t> bytes);

// True when the bytes start with the gzip magic 1F 8B.
using base::IsGzip;

}  // namespace kivo::kivotelemetry
