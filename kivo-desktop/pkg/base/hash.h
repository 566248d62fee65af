// Hashes: FNV-1a for cheap non-cryptographic keys, SHA-256 for content identity.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kivo::base {

// 32-bit FNV-1a of the bytes of `data`.
std::uint32_t Fnv1a32(std::string_view data);

// SHA-256 digest of the bytes of `data`.
std::array<std::uint8_t, 32> Sha256(std::string_view data);

}  // namespace kivo::base
