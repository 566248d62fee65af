// Cryptographically secure random bytes for tokens, nonces and PKCE verifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pkg/base/error.h"

namespace kivo::base {

// Fills `out` from the system's secure random source.
Result<void> SecureRandom(std::span<std::uint8_t> out);

// `bytes` secure random bytes as lower-case hex (2 * bytes characters).
// Aborts if the system cannot supply randomness: no caller can go on safely.
std::string RandomHex(std::size_t bytes);

}  // namespace kivo::base
