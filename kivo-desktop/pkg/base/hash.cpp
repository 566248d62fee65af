#include "pkg/base/hash.h"

#include <openssl/evp.h>

namespace kivo::base {

std::uint32_t Fnv1a32(std::string_view data) {
  std::uint32_t hash = 0x811c9dc5u;
  for (char c : data) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x01000193u;
  }
  return hash;
}

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  // One-shot digest with the built-in SHA-256 cannot fail short of memory exhaustion.
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace kivo::base
