/*
 * Draws random bytes from OpenSSL: SecureRandom returns a failure as an error, while RandomHex,
 * built on it, ends the process.
 */
#include "pkg/base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "pkg/base/encoding.h"

namespace kivo::base {

Result<void> SecureRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so a longer span is filled in pieces.
    std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      return Fail(Errorf("secure random source failed: error {:#x}", ERR_get_error()));
    }
    out = out.subspan(chunk);
  }
  return {};
}

std::string RandomHex(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  if (!SecureRandom(buffer)) std::abort();
  return HexEncode(buffer);
}

}  // namespace kivo::base
