/*
 * Applies the base gzip functions to lap blobs, passing plain bytes through and capping what
 * decompression may yield.
 */
#include "pkg/kivotelemetry/gzip.h"

namespace kivo::kivotelemetry {

Result<Bytes> Gzipped(std::span<const std::uint8_t> bytes) { return base::Gzip(bytes); }

Result<Bytes> Uncompressed(std::span<const std::uint8_t> bytes) {
  if (!IsGzip(bytes)) return Bytes(bytes.begin(), bytes.end());
  return base::Gunzip(bytes, kMaxUncompressedLap);
}

}  // namespace kivo::kivotelemetry
